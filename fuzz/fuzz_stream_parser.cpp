/*
 * Parses each libFuzzer input whole and in chunks, aborting when results differ.
 */
#include "fuzz_entry.h"

ZORVIK_FUZZ_TARGET("fuzz_stream_parser", zorvik_fuzz::checkStreamParserInput)
