// The library's log lines in a host that sets nothing: warnings only. Debug and info lines come
// when the host asks for them through Qt's logging rules. Each case runs in a process of its own,
// so the rules Qt reads at its first log line are the ones the case sets.
#include "api_helpers.h"

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

#include <mutex>
#include <string>
#include <vector>

using namespace apitest;

namespace {

struct Line {
    QtMsgType type;
    std::string category;
    std::string text;
};

std::mutex linesMutex;
std::vector<Line> lines; // under linesMutex

void record(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(Line{type, context.category ? context.category : "", text.toStdString()});
}

std::vector<Line> libraryLines()
{
    std::lock_guard<std::mutex> lock(linesMutex);
    std::vector<Line> out;
    for (const Line& l : lines)
        if (l.category.rfind("zorvik.", 0) == 0)
            out.push_back(l);
    return out;
}

// Opens a session that loses its adapter (a warning) and closes it (info lines).
void sessionThatLosesItsAdapter()
{
    SimSession s("echo=1,unplug_after_ms=300,diag_interval_ms=0");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    ASSERT_TRUE(eventually([&] { return statistics(s.handle).connected == 0; }, 5000));
    s.close();
}

bool has(const std::vector<Line>& all, QtMsgType type, const std::string& part)
{
    for (const Line& l : all)
        if (l.type == type && l.text.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(LibraryLog, AHostThatSetsNothingGetsOnlyTheWarnings)
{
    testenv::unset("QT_LOGGING_RULES");
    qInstallMessageHandler(record);
    sessionThatLosesItsAdapter();
    qInstallMessageHandler(nullptr);
    const std::vector<Line> all = libraryLines();
    for (const Line& l : all)
        EXPECT_TRUE(l.type == QtWarningMsg || l.type == QtCriticalMsg || l.type == QtFatalMsg)
            << l.category << " level " << int(l.type) << ": " << l.text;
    EXPECT_TRUE(has(all, QtWarningMsg, "检测到USB设备已断开")) << "the loss of the adapter is still reported";
}

TEST(LibraryLog, TheHostsRulesBringTheDebugAndInfoLines)
{
    testenv::set("QT_LOGGING_RULES", "zorvik.*.debug=true;zorvik.*.info=true");
    qInstallMessageHandler(record);
    sessionThatLosesItsAdapter();
    qInstallMessageHandler(nullptr);
    const std::vector<Line> all = libraryLines();
    EXPECT_TRUE(has(all, QtInfoMsg, "[USB CLOSE] RX owners stopped; interface and device handles released"));
    EXPECT_TRUE(has(all, QtWarningMsg, "检测到USB设备已断开"));
    size_t debug = 0;
    for (const Line& l : all)
        debug += l.type == QtDebugMsg;
    EXPECT_GT(debug, 0u);
}

TEST(LibraryLog, OneCategoryCanBeOpenedAlone)
{
    testenv::unset("QT_LOGGING_RULES");
    QLoggingCategory::setFilterRules(QStringLiteral("zorvik.usb.info=true"));
    qInstallMessageHandler(record);
    sessionThatLosesItsAdapter();
    qInstallMessageHandler(nullptr);
    const std::vector<Line> all = libraryLines();
    EXPECT_TRUE(has(all, QtInfoMsg, "[USB CLOSE] RX owners stopped; interface and device handles released"));
    for (const Line& l : all)
        if (l.type == QtDebugMsg || l.type == QtInfoMsg)
            EXPECT_EQ(l.category, "zorvik.usb") << l.text;
}

} // namespace
