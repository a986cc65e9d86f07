/*
 * Holds the single definition of the log category that logSignal() writes to.
 */
#include "rx_fixture.h"

namespace rxtest {
Q_LOGGING_CATEGORY(lcRxTestSignal, "rxtest.signal")
}
