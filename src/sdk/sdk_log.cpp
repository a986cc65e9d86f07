#include "sdk/sdk_log.h"

Q_LOGGING_CATEGORY(lcSdk, "zorvik.sdk")
