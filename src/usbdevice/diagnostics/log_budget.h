// Bounds what the diagnostic files send to the message logger.
//
// Each report is also logged so that nothing is lost when no file can be written, but a device
// that keeps failing would then flood the logger (and the host's stderr) as fast as it fails.
// Every file has a budget: a burst, a steady rate and a total for the life of the process. A text
// beyond it is left out of the log and counted; the count is logged with the next text that fits,
// at most once per kSummaryIntervalMs. Every logging category has one as well, for its warnings
// and criticals (budgeted_log.h).
#pragma once

#include "common/thread_annotations.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QString>

namespace usbdev::diagnostics {

class LogBudget {
public:
    static constexpr qint64 kBurstBytes = 64 * 1024;
    static constexpr qint64 kBytesPerSecond = 16 * 1024;
    static constexpr qint64 kSummaryIntervalMs = 10000;

    // `kind` names what `name` is in the budget's own lines ("file" or "category").
    LogBudget(const char* name, qint64 totalBytes, qint64 burstBytes = kBurstBytes,
              qint64 bytesPerSecond = kBytesPerSecond, const char* kind = "file");
    LogBudget(const LogBudget&) = delete;
    LogBudget& operator=(const LogBudget&) = delete;

    // True when a text of `bytes` may be logged now; the caller then logs it. A text is admitted
    // while the burst allowance is not used up (it may go below zero by that text, which then
    // takes longer to earn back) and the total would not be exceeded. Before an admitted text
    // after refusals, logs how much was left out (at most once per kSummaryIntervalMs; the count
    // carries over); logs once when the total is reached.
    bool admit(qint64 bytes);

    struct Counters {
        quint64 admittedBytes = 0;
        quint64 refusedTexts = 0;
        quint64 refusedBytes = 0;
    };
    Counters counters() const;
    qint64 totalBytes() const { return total; }

    // The budgets of "usb-write-errors.log" (2 MiB), "usb-rx-discard.log" (2 MiB) and
    // "usb-ack-timeout.log" (1 MiB) for the texts no file took, and of the discard lines the
    // close reports replay (4 MiB; a burst of one whole replay, kReplayBurstBytes).
    static LogBudget& writeLog();
    static LogBudget& discardLog();
    static LogBudget& ackReport();
    static LogBudget& discardReplay();
    static constexpr qint64 kReplayBurstBytes = 1024 * 1024 + kBurstBytes;

    // The budget of one logging category's warnings and criticals, by the category's name:
    // kBurstBytes at once, kCategoryBytesPerSecond after that, kCategoryTotalBytes in all.
    // Made on first use and never destroyed (lines are logged at process exit too).
    static LogBudget& forCategory(const char* categoryName);
    static constexpr qint64 kCategoryBytesPerSecond = 1024;
    static constexpr qint64 kCategoryTotalBytes = 4 * 1024 * 1024;

    // Full allowance again, counters zero (tests).
    void resetForTesting();
    // Full allowance again, counters kept (tests).
    void refillForTesting();

private:
    const char* const name;
    const char* const kind;
    const qint64 total;
    const qint64 burst;
    const qint64 rate;
    // Guards every member below. A leaf lock: logging happens after it is released.
    mutable annotated::Mutex<QMutex> budgetMutex;
    QElapsedTimer clock ZORVIK_GUARDED_BY(budgetMutex);
    qint64 allowance ZORVIK_GUARDED_BY(budgetMutex);  // bytes that may go out now
    qint64 refilledAtMs ZORVIK_GUARDED_BY(budgetMutex) = 0;
    Counters count ZORVIK_GUARDED_BY(budgetMutex);
    quint64 unreportedTexts ZORVIK_GUARDED_BY(budgetMutex) = 0;  // refused since the last summary
    quint64 unreportedBytes ZORVIK_GUARDED_BY(budgetMutex) = 0;
    // When the last summary was logged; -1: never.
    qint64 summarizedAtMs ZORVIK_GUARDED_BY(budgetMutex) = -1;
    bool totalReached ZORVIK_GUARDED_BY(budgetMutex) = false;
};

} // namespace usbdev::diagnostics
