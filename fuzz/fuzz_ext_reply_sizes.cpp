/*
 * Aborts on any libFuzzer input for which checkExtReplySizes returns an error text.
 */
#include "fuzz_entry.h"

ZORVIK_FUZZ_TARGET("fuzz_ext_reply_sizes", zorvik_fuzz::checkExtReplySizes)
