// Logging category of the transport session.
#pragma once

#include <QLoggingCategory>

namespace transport {

Q_DECLARE_LOGGING_CATEGORY(lcTransport)

} // namespace transport
