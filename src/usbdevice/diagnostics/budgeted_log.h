// Warnings and criticals of every logging category of the library, within a budget.
//
// A device that keeps failing makes the same few lines as fast as it fails: a retransmission
// line per frame, a read error per read. Each category has a budget of its own (LogBudget::
// forCategory: a burst, a steady rate and a total for the life of the process); a line beyond it
// is left out and counted, and the count is logged with a later line that fits, as for the
// diagnostic files. Used in place of qCWarning and qCCritical, the same way:
//
//     ZORVIK_LOG_WARNING(lcUsb).noquote() << "[USB OPEN] ..." << value;
//
// Nothing after the macro is evaluated while the category's level is disabled. Info and debug
// lines are not budgeted: they are shown only when the host (or ZORVIK_TRACE_TX) asks for them.
#pragma once

#include <QDebug>
#include <QLoggingCategory>
#include <QString>

#include <optional>

namespace usbdev::diagnostics {

// One line under construction; logged by close() when its category's budget admits it.
class BudgetedLine {
public:
    BudgetedLine(const QLoggingCategory& category, QtMsgType type, const char* file, int line,
                 const char* function);
    BudgetedLine(const BudgetedLine&) = delete;
    BudgetedLine& operator=(const BudgetedLine&) = delete;

    bool isOpen() const { return open; }
    QDebug& stream() { return *debug; }
    void close();

private:
    const QLoggingCategory& category;
    const QtMsgType type;
    const char* const file;
    const int line;
    const char* const function;
    bool open;
    QString text;
    std::optional<QDebug> debug;
};

} // namespace usbdev::diagnostics

#define ZORVIK_BUDGETED_LINE_(category, type)                                                      \
    for (::usbdev::diagnostics::BudgetedLine zorvikBudgetedLine((category)(), type, QT_MESSAGELOG_FILE,          \
                                                    QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC);         \
         zorvikBudgetedLine.isOpen(); zorvikBudgetedLine.close())                                   \
    zorvikBudgetedLine.stream()

#define ZORVIK_LOG_WARNING(category) ZORVIK_BUDGETED_LINE_(category, QtWarningMsg)
#define ZORVIK_LOG_CRITICAL(category) ZORVIK_BUDGETED_LINE_(category, QtCriticalMsg)
