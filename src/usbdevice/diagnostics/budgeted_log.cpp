#include "usbdevice/diagnostics/budgeted_log.h"

#include "usbdevice/diagnostics/log_budget.h"

namespace usbdev::diagnostics {

BudgetedLine::BudgetedLine(const QLoggingCategory& category, QtMsgType type, const char* file, int line,
                           const char* function)
    : category(category), type(type), file(file), line(line), function(function),
      open(category.isEnabled(type))
{
    if (open)
        debug.emplace(&text);
}

void BudgetedLine::close()
{
    open = false;
    debug.reset();  // the text is complete once the stream is gone
    // The stream leaves a blank after the last item, which the logger would not have printed.
    if (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    if (!LogBudget::forCategory(category.categoryName()).admit(text.toUtf8().size()))
        return;
    QMessageLogger logger(file, line, function, category.categoryName());
    if (type == QtCriticalMsg)
        logger.critical().noquote() << text;
    else
        logger.warning().noquote() << text;
}

} // namespace usbdev::diagnostics
