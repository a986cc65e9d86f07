// The tables every route must answer alike (tests/hostcan/data/*.tsv, which the host-side
// library's and Python's tests read too), answered by the plugin's own translations: the bit
// timing its rate keys give, the error frame of a bus report, and whether a frame is sent.
#include "zorvikcan_convert.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace zorvikcan;

namespace {

const char kTimingCases[] =
#include "timing_cases.inc"
    ;
const char kErrorFrames[] =
#include "error_frames.inc"
    ;
const char kSendability[] =
#include "sendability.inc"
    ;

// The rows of a table (comments and the header line left out), each split at its tabs.
std::vector<std::vector<std::string>> rows(const char* table, size_t columns)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(table);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> f;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t'))
            f.push_back(cell);
        EXPECT_EQ(f.size(), columns) << line;
        if (f.size() == columns)
            out.push_back(f);
    }
    return out;
}

Phase phaseNamed(const std::string& name)
{
    if (name == "nominal")
        return Phase::Nominal;
    if (name == "data")
        return Phase::Data;
    EXPECT_EQ(name, "classic");
    return Phase::Classic;
}

ZORVIK_BusStatus report(const std::string& text)
{
    ZORVIK_BusStatus r{};
    EXPECT_EQ(std::sscanf(text.c_str(), "%u,%u,%u,%u", &r.busState, &r.lastErrorCode, &r.txErrorCount, &r.rxErrorCount), 4)
        << text;
    return r;
}

} // namespace

TEST(SharedTables, TheRateKeysGiveTheToolsTimings)
{
    // The plugin's keys give a rate and take the calculator's own sample point and tolerance:
    // those rows of the table are the plugin's.
    int cases = 0;
    for (const std::vector<std::string>& f : rows(kTimingCases, 7)) {
        if (f[0] != "calc" || f[3] != "-" || f[5] != "1%")
            continue;
        SCOPED_TRACE(f[1] + " " + f[2]);
        ZORVIK_BitTiming t{};
        QString why;
        std::string got;
        if (timingForBitrate(quint32(std::strtoul(f[2].c_str(), nullptr, 10)), kDefaultClockHz, phaseNamed(f[1]), t, why)) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "ok %d %u,%u,%u,%u", t.bitrate, t.prescaler, t.timeSeg1, t.timeSeg2, t.sjw);
            got = buf;
        } else {
            got = "refused " + why.toStdString();
        }
        EXPECT_EQ(got, f[6]);
        ++cases;
    }
    EXPECT_GT(cases, 10);
}

TEST(SharedTables, EveryBusReportGivesTheSameErrorFrame)
{
    int cases = 0;
    for (const std::vector<std::string>& f : rows(kErrorFrames, 4)) {
        SCOPED_TRACE(f[0] + " -> " + f[1]);
        const ZORVIK_BusStatus previous = report(f[0]);
        const QCanBusFrame frame = errorFrameForReport(report(f[1]), &previous);
        std::string got = "-";
        if (frame.frameType() == QCanBusFrame::ErrorFrame) {
            char id[16];
            // SocketCAN's error flag and the classes, which Qt's FrameErrors carry one for one.
            std::snprintf(id, sizeof id, "%08X", 0x20000000u | quint32(frame.error().toInt()));
            got = std::string(id) + "#" + frame.payload().toHex().toUpper().toStdString();
            EXPECT_FALSE(describeErrorFrame(frame).isEmpty());
        }
        EXPECT_EQ(got, f[2]);
        ++cases;
    }
    EXPECT_GT(cases, 10);
}

TEST(SharedTables, EveryFrameIsSentOrRefusedAlike)
{
    int cases = 0;
    for (const std::vector<std::string>& f : rows(kSendability, 5)) {
        SCOPED_TRACE(f[0] + " " + f[1] + " " + f[2]);
        const unsigned flags = unsigned(std::strtoul(f[0].c_str(), nullptr, 16));
        const int length = std::atoi(f[1].c_str());
        // The frame a Qt application would write for it.
        QCanBusFrame frame((flags & ZORVIK_FLAG_ERROR) ? QCanBusFrame::ErrorFrame
                               : (flags & ZORVIK_FLAG_REMOTE) ? QCanBusFrame::RemoteRequestFrame
                                                              : QCanBusFrame::DataFrame);
        frame.setExtendedFrameFormat((flags & ZORVIK_FLAG_EXTENDED) != 0);
        frame.setFrameId(0x123);
        frame.setPayload(QByteArray(length, '\x5A'));
        frame.setFlexibleDataRateFormat((flags & ZORVIK_FLAG_FD) != 0);
        frame.setBitrateSwitch((flags & ZORVIK_FLAG_BRS) != 0);
        frame.setErrorStateIndicator((flags & ZORVIK_FLAG_ESI) != 0);
        ZORVIK_Frame out{};
        QString why;
        const bool sent = toAdapterFrame(frame, f[2] == "fd", out, why);
        EXPECT_EQ(sent, f[3] == "none") << why.toStdString();
        if (!sent)
            EXPECT_FALSE(why.isEmpty());
        ++cases;
    }
    EXPECT_GT(cases, 10);
}
