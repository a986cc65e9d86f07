#include "sdk/sdk_log.h"

namespace sdk {

// Warnings and worse unless the host asks for more, as every category of the library.
Q_LOGGING_CATEGORY(lcSdk, "zorvik.sdk", QtWarningMsg)

} // namespace sdk
