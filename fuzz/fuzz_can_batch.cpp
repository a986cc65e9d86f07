/*
 * Fuzzes CAN batch decoding and the re-encoding of accepted packets.
 */
#include "fuzz_entry.h"

ZORVIK_FUZZ_TARGET("fuzz_can_batch", zorvik_fuzz::checkCanBatch)
