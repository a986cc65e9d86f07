// list, info, filter and termination: short exchanges with the adapter.
#include "commands.h"
#include "session.h"

#include <hostcan/timing.h>
#include <hostcan/codes.h>
#include <hostcan/error_frames.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <vector>

namespace ztool {

namespace {

// Carries out four short adapter commands, each an exchange that ends in printed lines and an exit
// code. Apart from the listing, each command parses its arguments first, opens a Session second
// and only then calls the ZORVIK functions, so a usage error is reported before any adapter is
// opened. The listing opens and closes a plain handle per adapter instead. Settings that were just
// changed are read back, and what is printed is the adapter's answer rather than the request.
const char* onOff(uint32_t v)
{
    return v ? "on" : "off";
}

int printFilter(const ZORVIK_HardwareFilter& f)
{
    std::printf("filter: %s, %u of %u rule slot(s) in use\n", onOff(f.enabled), f.count, f.capacity);
    // The index stays below 8 whatever count the adapter reports. With a count of 10 the line
    // above says 10, but only rules 0 to 7 are listed.
    for (uint32_t i = 0; i < f.count && i < 8; ++i)
        std::printf("  rule %u: %s\n", i, zcli::formatFilterRule(f.rules[i]).c_str());
    return kExitOk;
}

} // namespace

int runList(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    if (!args.positionals.empty())
        return complain("list takes no arguments", kExitUsage);
    std::vector<ZORVIK_Device> list;
    uint32_t count = 0;
    if (int rc = listAdapters(list, count))
        return rc;
    const uint32_t shown = count < list.size() ? count : static_cast<uint32_t>(list.size());
    std::printf("%u adapter(s)\n", shown);
    for (uint32_t i = 0; i < shown; ++i) {
        // The serial number comes from the adapter itself, so it needs a short session.
        std::string identity;
        ZORVIK_Handle h = 0;
        int32_t orc = ZORVIK_Open(list[i].path, &global.config, &h);
        if (orc == ZORVIK_OK) {
            ZORVIK_DeviceInfo info;
            int32_t irc = ZORVIK_GetDeviceInfo(h, &info);
            identity = irc == ZORVIK_OK ? info.identity : "(no identity: " + hostcan::codeName(irc) + ")";
            ZORVIK_Close(h);
        } else {
            identity = "(cannot be opened: " + hostcan::codeName(orc) + ")";
        }
        std::printf("  %u  %s  %s\n", i, list[i].path, identity.c_str());
    }
    return kExitOk;
}

int runInfo(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::InfoOptions options;
    std::string error;
    if (!zcli::parseInfoOptions(args, options, error))
        return complain(error, kExitUsage);
    Session session;
    if (int rc = session.open(global))
        return rc;
    ZORVIK_DeviceInfo info;
    int32_t rc = ZORVIK_GetDeviceInfo(session.handle(), &info);
    if (rc != ZORVIK_OK)
        return fail("ZORVIK_GetDeviceInfo", rc);
    std::printf("identity:     %s\n", info.identity);
    std::printf("channel:      %u\n", info.channel);
    std::printf("mode:         %s\n", info.mode == ZORVIK_MODE_FD ? "CAN FD" : "classic CAN");
    std::printf("termination:  %s\n", onOff(info.termination));
    // The session runs the timing it was opened with (a scan result applies only to its session).
    auto timing = [&](const char* label, const ZORVIK_BitTiming& t) {
        std::printf("%s%s at %u Hz\n", label, hostcan::describeTiming(t).c_str(), global.clockHz);
    };
    timing("bit rate:     ", global.config.nominalTiming);
    if (info.mode == ZORVIK_MODE_FD)
        timing("data rate:    ", global.config.dataTiming);

    // The adapter reports its bus state at intervals; wait a little for the first report.
    ZORVIK_BusStatus bus;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.waitMs);
    while (true) {
        rc = ZORVIK_GetBusStatus(session.handle(), &bus);
        if (rc != ZORVIK_NO_DATA || std::chrono::steady_clock::now() >= deadline || interrupted())
            break;
        sleepUnlessInterrupted(50);
    }
    // The library hands out the changes oldest first: the newest is the one that repeats.
    for (int reads = 0; rc == ZORVIK_OK && reads <= 1024; ++reads) {
        ZORVIK_BusStatus next;
        rc = ZORVIK_GetBusStatus(session.handle(), &next);
        const bool repeated = rc == ZORVIK_OK && hostcan::sameReport(next, bus);
        if (rc == ZORVIK_OK)
            bus = next;
        if (repeated)
            break;
    }
    if (rc == ZORVIK_NO_DATA)
        std::printf("bus status:   no report yet\n");
    else if (rc == ZORVIK_OK)
        std::printf("bus status:   state %u, last error %u, tx errors %u, rx errors %u, base time %u us\n",
                    bus.busState, bus.lastErrorCode, bus.txErrorCount, bus.rxErrorCount, bus.baseTimeUs);
    else
        return fail("ZORVIK_GetBusStatus", rc);

    ZORVIK_Statistics s;
    rc = ZORVIK_GetStatistics(session.handle(), &s);
    if (rc != ZORVIK_OK)
        return fail("ZORVIK_GetStatistics", rc);
    std::printf("statistics:\n");
    std::printf("  rx frames %" PRIu64 ", rx overflow %" PRIu64 ", rx queued %u\n", s.rxFrames, s.rxOverflow,
                s.rxQueued);
    std::printf("  tx submitted %" PRIu64 ", acknowledged %" PRIu64 ", failed %" PRIu64 ", cancelled %" PRIu64
                ", other %" PRIu64 ", results queued %u\n",
                s.txSubmitted, s.txAcknowledged, s.txFailed, s.txCancelled, s.txOtherResults, s.txResultsQueued);
    std::printf("  usb writes requested %" PRIu64 ", succeeded %" PRIu64 ", failed %" PRIu64 ", failures %" PRIu64
                "\n",
                s.usbWritesRequested, s.usbWritesSucceeded, s.usbWritesFailed, s.usbWriteFailures);
    std::printf("  connected %u, transmit ready %u\n", s.connected, s.transmitReady);
    return kExitOk;
}

int runFilter(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::FilterOptions options;
    std::string error;
    if (!zcli::parseFilterOptions(args, options, error))
        return complain(error, kExitUsage);
    Session session;
    if (int rc = session.open(global))
        return rc;
    int32_t rc;
    // Without a filter to set, the command is a pure query and leaves the adapter's filter as it
    // is.
    if (options.set) {
        rc = ZORVIK_SetHardwareFilter(session.handle(), 0, &options.filter, 1000);
        if (rc != ZORVIK_OK)
            return fail("ZORVIK_SetHardwareFilter", rc);
    }
    ZORVIK_HardwareFilter current;
    // Fetched in both cases, so after a change the rules shown are the ones the adapter returns,
    // not a copy of options.filter.
    rc = ZORVIK_GetHardwareFilter(session.handle(), 0, &current, 1000);
    if (rc != ZORVIK_OK)
        return fail("ZORVIK_GetHardwareFilter", rc);
    return printFilter(current);
}

int runTermination(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::TerminationOptions options;
    std::string error;
    if (!zcli::parseTerminationOptions(args, options, error))
        return complain(error, kExitUsage);
    Session session;
    if (int rc = session.open(global))
        return rc;
    int32_t rc = ZORVIK_SetTermination(session.handle(), options.enable ? 1 : 0);
    if (rc != ZORVIK_OK)
        return fail("ZORVIK_SetTermination", rc);
    // The adapter's report of the state it was switched to at open may still be on its way and
    // land after this switch; its report of the new state follows it. So the state shown is the
    // one read once it matches the request, or what the adapter reports after a short wait.
    const uint32_t wanted = options.enable ? 1 : 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    ZORVIK_DeviceInfo info;
    for (;;) {
        rc = ZORVIK_GetDeviceInfo(session.handle(), &info);
        if (rc != ZORVIK_OK)
            return fail("ZORVIK_GetDeviceInfo", rc);
        // Tested after a successful read, so info is filled in whenever the loop is left this way.
        // Running out of time is not an error: the last state read is printed, even if it differs
        // from the request.
        if (info.termination == wanted || std::chrono::steady_clock::now() >= giveUp)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("termination: %s\n", onOff(info.termination));
    return kExitOk;
}

} // namespace ztool
