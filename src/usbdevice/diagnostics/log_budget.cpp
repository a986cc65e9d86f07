#include "usbdevice/diagnostics/log_budget.h"

#include "usbdevice/diagnostics/diag_log.h"

#include <map>
#include <mutex>
#include <string>

namespace usbdev::diagnostics {

namespace {

// Built when the library loads, so they outlive the device, which may still report at exit.
LogBudget writeLogBudget("usb-write-errors.log", 2 * 1024 * 1024);
LogBudget discardLogBudget("usb-rx-discard.log", 2 * 1024 * 1024);
LogBudget ackReportBudget("usb-ack-timeout.log", 1024 * 1024);
// A device that is reconnected every few seconds while it sends garbage would otherwise replay
// up to a mebibyte of discard lines at every close.
LogBudget discardReplayBudget("usb-rx-discard.log (close report)", 4 * 1024 * 1024,
                              LogBudget::kReplayBurstBytes);

}  // namespace

LogBudget::LogBudget(const char* name, qint64 totalBytes, qint64 burstBytes,
                     qint64 bytesPerSecond, const char* kind)
    : name(name), kind(kind), total(totalBytes), burst(burstBytes), rate(bytesPerSecond), allowance(burstBytes)
{
    clock.start();
}

LogBudget& LogBudget::writeLog() { return writeLogBudget; }
LogBudget& LogBudget::discardLog() { return discardLogBudget; }
LogBudget& LogBudget::ackReport() { return ackReportBudget; }
LogBudget& LogBudget::discardReplay() { return discardReplayBudget; }

LogBudget& LogBudget::forCategory(const char* categoryName)
{
    // Never destroyed, like the budgets in it. The names are copied: a category (a function-local
    // static) may go before a line logged at process exit. A leaf lock, taken for the lookup only.
    static std::mutex* tableMutex = new std::mutex;
    static auto* table = new std::map<std::string, LogBudget*>;
    std::lock_guard<std::mutex> lock(*tableMutex);
    auto it = table->find(categoryName);
    if (it == table->end()) {
        it = table->emplace(categoryName, nullptr).first;
        it->second = new LogBudget(it->first.c_str(), kCategoryTotalBytes, kBurstBytes,
                                   kCategoryBytesPerSecond, "category");
    }
    return *it->second;
}

bool LogBudget::admit(qint64 bytes)
{
    quint64 leftOutTexts = 0;
    quint64 leftOutBytes = 0;
    bool warnTotal = false;
    bool admitted = false;
    {
        annotated::Locker lock(budgetMutex);
        const qint64 now = clock.elapsed();
        allowance = qMin(burst, allowance + (now - refilledAtMs) * rate / 1000);
        refilledAtMs = now;
        if (qint64(count.admittedBytes) + bytes > total) {
            warnTotal = !totalReached;
            totalReached = true;
        } else if (allowance > 0) {
            admitted = true;
        }
        if (admitted) {
            allowance -= bytes;
            count.admittedBytes += quint64(bytes);
            // Said at most once per interval: a flood of small texts would otherwise get one
            // summary per admitted text and double the output.
            if (unreportedTexts > 0 && (summarizedAtMs < 0 || now - summarizedAtMs >= kSummaryIntervalMs)) {
                leftOutTexts = unreportedTexts;
                leftOutBytes = unreportedBytes;
                unreportedTexts = 0;
                unreportedBytes = 0;
                summarizedAtMs = now;
            }
        } else {
            ++count.refusedTexts;
            count.refusedBytes += quint64(bytes);
            ++unreportedTexts;
            unreportedBytes += quint64(bytes);
        }
    }
    if (warnTotal)
        qCWarning(lcUsbDiag).noquote()
            << QStringLiteral("[USB DIAG LOG] %1: log output limit of %2 bytes reached; further "
                              "texts of this %3 are left out of the log")
                   .arg(QLatin1String(name))
                   .arg(total)
                   .arg(QLatin1String(kind));
    if (leftOutTexts > 0)
        qCWarning(lcUsbDiag).noquote()
            << QStringLiteral("[USB DIAG LOG] %1: %2 texts (%3 bytes) were left out of the log to "
                              "limit its output (%4 bytes per second, %5 bytes in all)")
                   .arg(QLatin1String(name))
                   .arg(leftOutTexts)
                   .arg(leftOutBytes)
                   .arg(rate)
                   .arg(total);
    return admitted;
}

LogBudget::Counters LogBudget::counters() const
{
    annotated::Locker lock(budgetMutex);
    return count;
}

void LogBudget::refillForTesting()
{
    annotated::Locker lock(budgetMutex);
    // The refill time must move with the allowance, or the next admit would credit the time
    // already passed.
    allowance = burst;
    refilledAtMs = clock.elapsed();
}

void LogBudget::resetForTesting()
{
    annotated::Locker lock(budgetMutex);
    allowance = burst;
    refilledAtMs = clock.elapsed();
    count = Counters();
    unreportedTexts = 0;
    unreportedBytes = 0;
    // Lets the first text admitted after a refusal bring its summary at once, without waiting out
    // the interval.
    summarizedAtMs = -1;
    totalReached = false;
}

} // namespace usbdev::diagnostics
