// Logging category of the public boundary and its sessions.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSdk)
