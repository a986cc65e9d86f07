// The library's transmit calls for the pump, in a file of their own: the pump's tests build the
// pump without the library and give it stand-ins instead.
#include "tx_pump.h"

namespace ztool {

TxCalls txCallsOfLibrary()
{
    return TxCalls{ZORVIK_SendBatch, ZORVIK_ReadTxResults, ZORVIK_CancelTx};
}

} // namespace ztool
