// web: the bus in a browser. A local HTTP and WebSocket server inside the tool serves one page
// (trace, per-id table, bus load and errors, send) from the executable's resources; the tool
// prints its address, which carries a fresh secret token, and with --open hands it to the
// platform's opener.
#include "commands.h"
#include "dbc_signals.h"
#include "session.h"

#include "cli/echo_text.h"
#include "cli/monitor_view.h"
#include <hostcan/numbers.h>

#ifdef ZORVIK_TOOL_WEB
#include "web/bus_pump.h"
#include "web/live_state.h"
#include "web/log_player.h"
#include "web/web_server.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QTimer>
#endif

#include <cstdio>
#include <memory>

namespace ztool {

#ifdef ZORVIK_TOOL_WEB
namespace {

// Resolves --device as every command does and opens it.
int openAdapter(const zcli::GlobalOptions& global, ZORVIK_Handle& handle)
{
    std::string path;
    // A nonzero code from resolveDevice is passed on as the exit code. An empty path with code 0
    // names no particular device, and ZORVIK_Open then gets a null pointer.
    if (int rc = resolveDevice(global, path))
        return rc;
    const int32_t rc = ZORVIK_Open(path.empty() ? nullptr : path.c_str(), &global.config, &handle);
    if (rc != ZORVIK_OK) {
        handle = 0;
        return fail("ZORVIK_Open", rc);
    }
    return kExitOk;
}

// The helper runs detached, so only a failure to start it is noticed. That is a note and no error:
// the server runs on and its address has already been printed.
void openInBrowser(const QString& url)
{
#if defined(_WIN32)
    const bool started = QProcess::startDetached("cmd.exe", {"/c", "start", "", url});
#elif defined(__APPLE__)
    const bool started = QProcess::startDetached("open", {url});
#else
    const bool started = QProcess::startDetached("xdg-open", {url});
#endif
    if (!started)
        std::fprintf(stderr, "zorvik: note: could not start the browser; open the address above yourself\n");
}

} // namespace
#endif

// Works in a fixed order: arguments, databases, the frame source (log or adapter), then the
// server. What can be refused without hardware is refused first, and the shutdown goes the other
// way, from server to source to adapter.
int runWeb(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
#ifdef ZORVIK_TOOL_WEB
    if (!args.positionals.empty())
        return complain("web takes no arguments, got '" + zcli::echoed(args.positionals.front()) + "'", kExitUsage);
    uint64_t port = 0;
    // The limit of 65535 lets the later cast to quint16 keep the value. Without --port the 0
    // stays, which asks for any free port.
    if (args.has("port") && !hostcan::parseUnsigned(args.last("port"), port, 65535))
        return complain("--port takes a number from 0 to 65535 (0: any free port)", kExitUsage);
    QString address = "127.0.0.1";
    if (args.has("listen")) {
        address = QString::fromStdString(args.last("listen"));
        // QHostAddress parses numeric addresses only and looks up no names, so a host name gives a
        // null address and is refused here.
        if (QHostAddress(address).isNull())
            return complain("--listen takes an IP address such as 127.0.0.1 or 192.168.1.5, got '" +
                                zcli::echoed(args.last("listen")) + "'",
                            kExitUsage);
    }

    // The databases load before anything is opened: a broken one stops here, as for every command.
    zweb::SharedDatabases databases;
    if (args.has("dbc")) {
        for (const std::string& path : args.values.at("dbc")) {
            // Both slots are added before loading because load writes straight into them. Together
            // with the name pushed below, the three vectors keep one entry per file at the same
            // index.
            databases.databases.emplace_back();
            databases.warnings.emplace_back();
            const std::string error = hostcan::dbc::load(path, databases.databases.back(), &databases.warnings.back());
            if (!error.empty())
                return complain(error);
            for (const std::string& w : databases.warnings.back())
                std::fprintf(stderr, "%s\n", w.c_str());
            // Both separators count, so the name is what follows the last of either:
            // "cars/body.dbc" has its slash at 4 and becomes "body.dbc". A path without one is
            // used whole.
            const size_t slash = path.find_last_of("/\\");
            databases.names.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
        }
    }

    // QCoreApplication keeps references to argc and argv, so these must outlive app; declared
    // before it, they are destroyed after it. Qt sees only the program name, not the tool's own
    // options.
    int argc = 1;
    char name[] = "zorvik";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    const bool fd = global.config.mode == ZORVIK_MODE_FD;
    // Outside CAN FD mode there is no separate data phase rate, so the nominal one is passed
    // twice.
    zweb::LiveState state(static_cast<uint32_t>(global.config.nominalTiming.bitrate),
                          static_cast<uint32_t>(fd ? global.config.dataTiming.bitrate : global.config.nominalTiming.bitrate));
    // Log mode: the recording stands in for the bus, no adapter is opened.
    std::unique_ptr<zweb::LogPlayer> player;
    // Exactly one of player and pump is set from here on, and the shutdown tells the modes apart
    // by that. Both are given state, which is declared earlier and therefore outlives them.
    std::unique_ptr<zweb::BusPump> pump;
    if (args.has("log")) {
        QJsonObject timings{{"nominal", QString::fromStdString(zcli::formatRate(uint32_t(global.config.nominalTiming.bitrate))) +
                                            " (for the load estimate)"}};
        player = std::make_unique<zweb::LogPlayer>(args.last("log"), state, fd, timings);
        std::string error;
        if (!player->start(error))
            return complain(error);
    } else {
        ZORVIK_Handle handle = 0;
        if (int rc = openAdapter(global, handle))
            return rc;
        pump = std::make_unique<zweb::BusPump>(global, state);
        pump->start(handle);
    }
    // The cast gives both branches the type BusLink&; LogPlayer and BusPump alone have no common
    // type for the conditional operator.
    zweb::BusLink& link = player ? static_cast<zweb::BusLink&>(*player) : *pump;
    int exitCode = kExitOk;
    {
        // The server uses state and link, so this block ends its life before the source behind
        // link is stopped and the adapter closed.
        zweb::WebServer server(state, link);
        server.setDatabases(&databases);
        QString error;
        if (!server.start(address, static_cast<quint16>(port), error)) {
            // No return here: the source is already running, and the code after the block must
            // still stop it and close the adapter.
            exitCode = complain(error.toStdString());
        } else {
            if (!writeStdout("zorvik web: " + server.url().toStdString() + "\n"))
                exitCode = kExitFailure;
            if (address != "127.0.0.1")
                std::fprintf(stderr, "zorvik: note: listening on %s: anyone who can reach it and has the address "
                                     "can watch and drive the bus\n",
                             address.toStdString().c_str());
            if (args.has("open"))
                openInBrowser(server.url());
            // An interruption only sets a flag, which the Qt event loop knows nothing of. The
            // timer looks at it every 100 ms and quits the loop; it fires only while app.exec()
            // runs.
            QTimer watch;
            QObject::connect(&watch, &QTimer::timeout, &app, [&app] {
                if (interrupted())
                    app.quit();
            });
            watch.start(100);
            // If the address could not be written, nobody can learn it, so the loop is not entered
            // and the normal shutdown follows.
            if (exitCode == kExitOk)
                app.exec();
        }
    }
    if (player)
        player->stop();
    if (!pump)
        return exitCode;
    pump->stop();
    // The pump is stopped before the handle is closed, so that it is not using it. The handle is
    // asked of the pump, not remembered from the opening; 0 means there is nothing to close.
    if (const ZORVIK_Handle h = pump->handle()) {
        const int32_t rc = ZORVIK_Close(h);
        // An earlier failure keeps its exit code, and the close error is then not printed either.
        if (rc != ZORVIK_OK && exitCode == kExitOk)
            exitCode = fail("ZORVIK_Close", rc);
    }
    return exitCode;
#else
    (void)global;
    (void)args;
    return complain("web is not available in this build: it was built without Qt HttpServer and Qt WebSockets");
#endif
}

} // namespace ztool
