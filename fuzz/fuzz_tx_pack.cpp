/*
 * Runs checkTxPack on each libFuzzer input, where any error text aborts.
 */
#include "fuzz_entry.h"

ZORVIK_FUZZ_TARGET("fuzz_tx_pack", zorvik_fuzz::checkTxPack)
