# The invariants the tests and the fuzz targets share, compiled as sources into whichever
# program uses them (the fuzz targets build them with their own instrumentation):
#  - the codecs': the packet builders, the stream parser's and the decoders' invariants, the
#    seed corpus and each fuzz target's check (tests/protocol, fuzz/);
#  - the receive side's: usbdevice fed with arbitrary bytes (tests/reliability, fuzz/).
set(ZORVIK_INVARIANTS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZORVIK_CODEC_INVARIANT_SOURCES
  ${ZORVIK_INVARIANTS_DIR}/codec_invariants.cpp
  ${ZORVIK_INVARIANTS_DIR}/codec_invariants.h
  ${ZORVIK_INVARIANTS_DIR}/seed_corpus.cpp
  ${ZORVIK_INVARIANTS_DIR}/seed_corpus.h
  ${ZORVIK_INVARIANTS_DIR}/stream_invariants.cpp
  ${ZORVIK_INVARIANTS_DIR}/stream_invariants.h
  ${ZORVIK_INVARIANTS_DIR}/targets.cpp
  ${ZORVIK_INVARIANTS_DIR}/targets.h
  ${ZORVIK_INVARIANTS_DIR}/wire_builders.cpp
  ${ZORVIK_INVARIANTS_DIR}/wire_builders.h)
set(ZORVIK_DISPATCH_INVARIANT_SOURCES
  ${ZORVIK_INVARIANTS_DIR}/dispatch_invariants.cpp
  ${ZORVIK_INVARIANTS_DIR}/dispatch_invariants.h)
