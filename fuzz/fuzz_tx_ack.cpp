/*
 * Passes raw libFuzzer bytes to checkTxAck and aborts on its error text.
 */
#include "fuzz_entry.h"

ZORVIK_FUZZ_TARGET("fuzz_tx_ack", zorvik_fuzz::checkTxAck)
