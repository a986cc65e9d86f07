// Misuse under load: threads call every export with valid and invalid arguments, on live, stale
// and invented handles, while other threads open and close sessions. Nothing may crash or hang,
// and every call answers with one of the codes documented for it.
//
// ZORVIK_MISUSE_SECONDS sets the length of the run (default 20).
#include "reliability_support.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace reltest;

namespace {

using Ms = std::chrono::milliseconds;

// What a caller knows about sessions: the handle most recently opened (maybe closed since) and
// one that is certainly closed.
struct Handles {
    // Zero until the first open. It is not cleared on close, so hammers also strike the session
    // while it is closing and after.
    std::atomic<ZORVIK_Handle> current{0};
    std::atomic<ZORVIK_Handle> stale{0};
};

// One per thread, shared with the watchdog in the main thread. Whatever the watchdog reads during
// the run, apart from the fixed name, is atomic.
struct Worker {
    std::string name;
    // The watchdog only looks at whether this number changes, so every loop of a worker must raise
    // it.
    std::atomic<uint64_t> calls{0};
    // Holds string literals only: the watchdog may load and print the pointer at any moment, so
    // the text must never go away.
    std::atomic<const char*> inCall{"(none)"};
    // Needs no lock because the main thread reads it only after joining the worker.
    std::string problem; // first broken expectation, written by the worker only
    std::thread thread;
};

using Codes = std::initializer_list<int32_t>;

constexpr int32_t OK = ZORVIK_OK, TMO = ZORVIK_TIMEOUT, PART = ZORVIK_PARTIAL, NODATA = ZORVIK_NO_DATA,
                  ARG = ZORVIK_ERR_INVALID_ARG, HND = ZORVIK_ERR_INVALID_HANDLE, NODEV = ZORVIK_ERR_NO_DEVICE,
                  BUSY = ZORVIK_ERR_BUSY, NC = ZORVIK_ERR_NOT_CONNECTED, IO = ZORVIK_ERR_IO;

// Codes any session call may give on a live-or-just-closed handle with sound arguments.
constexpr std::array<int32_t, 8> kSessionCodes{OK, TMO, PART, NODATA, HND, BUSY, NC, IO};

// Makes random calls and judges each return code. The generator and the current worker are
// unsynchronised members, so every thread needs a Hammer of its own; only the handles and the
// success counter are shared.
class Hammer {
public:
    Hammer(Handles& handles, uint32_t seed) : handles_(handles), rng_(seed) {}

    // One call chosen at random; a broken expectation is written to `problem`.
    void once(Worker& w)
    {
        // One third each of invented, closed and current handles.
        const uint32_t pick = rng_() % 3;
        const ZORVIK_Handle h = pick == 0 ? invented() : pick == 1 ? handles_.stale.load() : handles_.current.load();
        // True when the call has to answer HND. A stale handle of 0, before the first close, is
        // left out and judged by the wider live codes, which include HND.
        const bool bogus = pick == 0 || (pick == 1 && h != 0);
        const bool badArgs = rng_() % 3 == 0;
        // Must equal the number of cases in call(): 0 to 26 are drawn, and a case 27 would never
        // run without raising it.
        const uint32_t which = rng_() % 27;
        // Set before the call, since the expectation helpers report through this pointer.
        w_ = &w;
        call(which, h, bogus, badArgs);
    }

private:
    // The COM3 open needs a sound config, because by then the local one has had its structSize
    // spoilt. The static is initialised once even when several hammers get here together.
    static const ZORVIK_Config* classicConfigPtr()
    {
        static const ZORVIK_Config c = classicConfig();
        return &c;
    }

    // The top bit keeps the value from ever being 0. The checks rely on no real session having
    // such a handle.
    ZORVIK_Handle invented() { return (1ull << 63) | (uint64_t(rng_()) << 20) | rng_() % 1000; }

    // At most 100 ms, so a call that waits its full time stays far below the stall limit of the
    // watchdog.
    int32_t timeout() { return std::array<int32_t, 5>{0, 1, 5, 20, 100}[rng_() % 5]; }

    // An empty `allowed` list matches nothing and so reports any code; session() uses that for
    // codes it has already found wrong.
    void expect(const char* what, int32_t rc, Codes allowed)
    {
        if (std::find(allowed.begin(), allowed.end(), rc) != allowed.end())
            return;
        // Only the first problem is kept, as later ones may merely follow from it.
        if (w_->problem.empty()) {
            std::ostringstream s;
            s << what << " returned " << rc;
            w_->problem = s.str();
        }
    }

    // Callers preset the output to a nonzero value, so a zero afterwards proves that the call
    // cleared it.
    void expectZero(const char* what, bool zero)
    {
        if (!zero && w_->problem.empty())
            w_->problem = std::string(what) + " left its output set";
    }

    // With bad arguments the call must refuse them (-1) before it looks at the handle; with sound
    // arguments on an invented or closed handle it must say -2; otherwise any session code.
    void session(const char* what, int32_t rc, bool bogus, bool badArgs)
    {
        // Bad arguments are tested first: a null pointer together with an invented handle has to
        // give ARG, not HND.
        if (badArgs)
            expect(what, rc, {ARG});
        else if (bogus)
            expect(what, rc, {HND});
        else if (std::find(kSessionCodes.begin(), kSessionCodes.end(), rc) == kSessionCodes.end())
            expect(what, rc, {});
    }

    // The same for calls whose codes on a live session are fewer: `live` lists them.
    void session(const char* what, int32_t rc, bool bogus, bool badArgs, Codes live)
    {
        // The refusal rules are the same as above, so only the live case is judged here.
        if (badArgs || bogus) {
            session(what, rc, bogus, badArgs);
        } else {
            expect(what, rc, live);
            // Only calls judged by this overload are counted. The test fails if the total stays 0,
            // because then only refusals would have been exercised.
            if (rc == OK)
                liveSuccesses.fetch_add(1);
        }
    }

public:
    // Calls on a live session that succeeded: shows the run reached real sessions.
    static inline std::atomic<uint64_t> liveSuccesses{0};

private:

    // Mostly a plain frame: no flags, an 11-bit id and 0 to 8 bytes. The rarer draws give ids of
    // up to 32 bits, lengths up to 79 or channel 1, which is why the send cases accept ARG even
    // with sound arguments.
    ZORVIK_Frame frame()
    {
        ZORVIK_Frame f{};
        f.flags = static_cast<uint8_t>(rng_() % 4 == 0 ? rng_() % 64 : 0);
        f.id = rng_() % 4 == 0 ? rng_() : rng_() & 0x7FF;
        f.length = static_cast<uint8_t>(rng_() % 5 == 0 ? rng_() % 80 : rng_() % 9);
        f.channel = static_cast<uint8_t>(rng_() % 8 == 0 ? 1 : 0);
        for (auto& b : f.data)
            b = static_cast<uint8_t>(rng_());
        return f;
    }

    void call(uint32_t which, ZORVIK_Handle h, bool bogus, bool badArgs)
    {
        Worker& w = *w_;
        // Nonzero on purpose, so that a call which clears its output can be told from one that
        // leaves it alone.
        uint32_t count = 7, u = 7;
        switch (which) {
        case 0:
            w.inCall = "ZORVIK_GetApiVersion";
            // Compared on every draw, since the answer must stay the same whatever the other
            // threads do.
            if (ZORVIK_GetApiVersion() != ZORVIK_API_VERSION && w.problem.empty())
                w.problem = "ZORVIK_GetApiVersion changed";
            return;
        case 1: {
            w.inCall = "ZORVIK_Enumerate";
            ZORVIK_Device list[2];
            if (badArgs) {
                expect(w.inCall, ZORVIK_Enumerate(nullptr, 2, &count), {ARG});
                expect(w.inCall, ZORVIK_Enumerate(list, 2, nullptr), {ARG});
            } else {
                // Mixes list and null with capacity 2 and 0. Some of these pairs may be refused,
                // so ARG is allowed beside OK.
                expect(w.inCall, ZORVIK_Enumerate(rng_() % 2 ? list : nullptr, rng_() % 2 ? 2 : 0, &count), {OK, ARG});
            }
            return;
        }
        case 2: {
            w.inCall = "ZORVIK_Open";
            // Opening is the openers' work; here only refused arguments, or a second open.
            ZORVIK_Config c = classicConfig();
            // A failed open has to turn this 5 into 0, so that the caller is not left with
            // something that looks like a handle.
            ZORVIK_Handle out = 5;
            if (badArgs || rng_() % 2) {
                // Both sizes must be refused, and before the busy check: BUSY is not accepted
                // below although an opener usually holds a session.
                c.structSize = rng_() % 2 ? 0 : 61;
                expect(w.inCall, ZORVIK_Open(nullptr, &c, &out), {ARG});
                expectZero(w.inCall, out == 0);
                expect(w.inCall, ZORVIK_Open(nullptr, nullptr, &out), {ARG});
                expect(w.inCall, ZORVIK_Open(nullptr, &c, nullptr), {ARG});
                // The path is judged after the busy check.
                expect(w.inCall, ZORVIK_Open("COM3", classicConfigPtr(), &out), {ARG, BUSY});
            } else {
                // A well-formed path of an adapter that is not there.
                const int32_t rc = ZORVIK_Open(
                    "\\\\?\\USB#VID_0CAA&PID_1250#FFFFFFFFFFFF#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", &c, &out);
                // Which code comes back depends on the openers: BUSY while one of them holds a
                // session, otherwise the missing adapter shows.
                expect(w.inCall, rc, {NODEV, BUSY, IO});
                expectZero(w.inCall, out == 0);
            }
            return;
        }
        case 3:
            // A handle that may be live is swapped for an invented one, while 0 is passed as it
            // is; each must give HND. An opener can therefore demand OK when it closes its own
            // session.
            w.inCall = "ZORVIK_Close";
            // Only invented or closed handles: the live one belongs to the openers (and to
            // ZORVIK_Disconnect below).
            expect(w.inCall, ZORVIK_Close(bogus || h == 0 ? h : invented()), {HND});
            return;
        case 4:
            w.inCall = "ZORVIK_Disconnect";
            // A current handle is disconnected in only one of 16 draws, to leave the other calls
            // sessions to work on. There is no argument to spoil, hence the fixed false.
            if (bogus || rng_() % 16 == 0)
                session(w.inCall, ZORVIK_Disconnect(h), bogus, false);
            return;
        case 5: {
            w.inCall = "ZORVIK_SendFrame";
            ZORVIK_Frame f = frame();
            ZORVIK_TxResult r{};
            // Preset so that the refused calls below can be seen to clear the result.
            r.trackId = 9;
            if (badArgs) {
                // Either the frame is missing or the time is refused: 199 and 5001 must give ARG,
                // whereas the 200 used further down counts as sound.
                const int32_t rc = rng_() % 2 ? ZORVIK_SendFrame(h, nullptr, 1000, 0, &r)
                                              : ZORVIK_SendFrame(h, &f, rng_() % 2 ? 199 : 5001, 0, &r);
                expect(w.inCall, rc, {ARG});
                expectZero(w.inCall, r.trackId == 0);
                return;
            }
            const int32_t rc = ZORVIK_SendFrame(h, &f, 200, rng_() % 2, &r);
            // The random frame may be invalid in itself, so ARG is as good an answer as HND here.
            if (bogus)
                expect(w.inCall, rc, {HND, ARG});
            else
                expect(w.inCall, rc, {OK, ARG, HND, BUSY, NC, IO});
            return;
        }
        case 6:
        case 7: {
            // Both exports have the same signature and rules, so they share one body through a
            // function pointer.
            const bool continuing = which == 7;
            w.inCall = continuing ? "ZORVIK_SendBatchContinuingOnTimeout" : "ZORVIK_SendBatch";
            std::vector<ZORVIK_Frame> frames(1 + rng_() % 30);
            for (auto& f : frames)
                f = frame();
            std::vector<uint32_t> ids(frames.size());
            uint32_t accepted = 9;
            const auto send = continuing ? &ZORVIK_SendBatchContinuingOnTimeout : &ZORVIK_SendBatch;
            if (badArgs) {
                // Three ways to be refused: no frames, a count of 0, or no array for the ids. Each
                // must also reset `accepted` from 9 to 0.
                const uint32_t kind = rng_() % 3;
                const int32_t rc = kind == 0 ? send(h, nullptr, 3, ids.data(), &accepted)
                                 : kind == 1 ? send(h, frames.data(), 0, ids.data(), &accepted)
                                             : send(h, frames.data(), 1, nullptr, &accepted);
                expect(w.inCall, rc, {ARG});
                expectZero(w.inCall, accepted == 0);
                return;
            }
            const int32_t rc = send(h, frames.data(), static_cast<uint32_t>(frames.size()), ids.data(), &accepted);
            if (bogus)
                expect(w.inCall, rc, {HND, ARG});
            else
                expect(w.inCall, rc, {OK, PART, ARG, HND, BUSY, NC, IO});
            // Holds for every return code. With PART, fewer than offered is normal, but 31
            // accepted out of 30 would mean a wrong count.
            if (accepted > frames.size() && w.problem.empty())
                w.problem = std::string(w.inCall) + " accepted more than offered";
            return;
        }
        case 8: {
            w.inCall = "ZORVIK_ReadTxResults";
            ZORVIK_TxResult results[16];
            // A capacity of 0 is the bad argument, even though the array itself is valid.
            session(w.inCall, badArgs ? ZORVIK_ReadTxResults(h, results, 0, &count, 0)
                                      : ZORVIK_ReadTxResults(h, results, 16, &count, timeout()),
                    bogus, badArgs, {OK, TMO, HND, NC});
            return;
        }
        case 9:
            w.inCall = "ZORVIK_CancelTx";
            session(w.inCall, ZORVIK_CancelTx(h), bogus, false, {OK, HND, NC});
            return;
        case 10:
            w.inCall = "ZORVIK_AbortTx";
            session(w.inCall, ZORVIK_AbortTx(h), bogus, false, {OK, HND, NC});
            return;
        case 11:
            w.inCall = "ZORVIK_GetLastTxError";
            session(w.inCall, ZORVIK_GetLastTxError(h, badArgs ? nullptr : &u), bogus, badArgs, {OK, HND, NC});
            return;
        case 12: {
            w.inCall = "ZORVIK_ReceiveBatch";
            ZORVIK_Frame frames[64];
            session(w.inCall, ZORVIK_ReceiveBatch(h, badArgs ? nullptr : frames, 64, &count, timeout()), bogus, badArgs,
                    {OK, TMO, HND, NC});
            // Checked for bad arguments only: the refused call must have reset `count` from 7.
            // With sound arguments the condition is true anyway.
            expectZero(w.inCall, !badArgs || count == 0);
            return;
        }
        case 13: {
            w.inCall = "ZORVIK_ReceiveDetailed";
            ZORVIK_DetailedFrame frames[32];
            session(w.inCall, ZORVIK_ReceiveDetailed(h, frames, badArgs ? 0 : 32, &count, timeout()), bogus, badArgs,
                    {OK, TMO, HND, NC});
            return;
        }
        case 14: {
            w.inCall = "ZORVIK_GetDeviceInfo";
            ZORVIK_DeviceInfo info{};
            // Uses the overload without a list, so any session code passes on a live handle and
            // successes are not counted.
            session(w.inCall, ZORVIK_GetDeviceInfo(h, badArgs ? nullptr : &info), bogus, badArgs);
            return;
        }
        case 15: {
            w.inCall = "ZORVIK_GetBusStatus";
            ZORVIK_BusStatus status{};
            session(w.inCall, ZORVIK_GetBusStatus(h, badArgs ? nullptr : &status), bogus, badArgs);
            return;
        }
        case 16: {
            w.inCall = "ZORVIK_GetStatistics";
            ZORVIK_Statistics s{};
            const int32_t rc = ZORVIK_GetStatistics(h, badArgs ? nullptr : &s);
            session(w.inCall, rc, bogus, badArgs, {OK, HND, NC});
            // The four outcomes must never overtake the submissions, even while other threads
            // send: 98 + 2 + 1 + 0 results for 100 frames is reported. It needs counters that are
            // read consistently.
            if (rc == OK && s.txAcknowledged + s.txFailed + s.txCancelled + s.txOtherResults > s.txSubmitted &&
                w.problem.empty())
                w.problem = "more transmit results than frames submitted";
            return;
        }
        case 17:
            w.inCall = "ZORVIK_SetTermination";
            // Only 0 and 1 are sound; the bad values run from 2 to 101.
            session(w.inCall, ZORVIK_SetTermination(h, badArgs ? 2 + rng_() % 100 : rng_() % 2), bogus, badArgs);
            return;
        case 18: {
            w.inCall = "ZORVIK_SetHardwareFilter";
            ZORVIK_HardwareFilter f{};
            f.enabled = rng_() % 2;
            // One to nine rules when enabled, none otherwise. The loop below fills the whole array
            // regardless of the count.
            f.count = f.enabled ? 1 + rng_() % 9 : 0;
            for (auto& r : f.rules)
                r = ZORVIK_FilterRule{uint32_t(rng_() % 3), uint32_t(rng_() & 0x1FFFFFFF), uint32_t(rng_())};
            const int32_t rc = badArgs ? ZORVIK_SetHardwareFilter(h, 0, nullptr, 100)
                                       : ZORVIK_SetHardwareFilter(h, 0, &f, 1 + timeout());
            // Random rules may be unacceptable, so a live session may answer ARG. A bogus handle
            // still has to give HND, whatever the rules are.
            if (!badArgs && !bogus)
                expect(w.inCall, rc, {OK, TMO, ARG, HND, BUSY, NC, IO});
            else
                session(w.inCall, rc, bogus, badArgs);
            return;
        }
        case 19: {
            w.inCall = "ZORVIK_GetHardwareFilter";
            ZORVIK_HardwareFilter f{};
            // Channel 1 is the bad argument. The added 1 keeps the timeout from being 0, giving 1
            // to 101.
            session(w.inCall, ZORVIK_GetHardwareFilter(h, badArgs ? 1 : 0, &f, 1 + timeout()), bogus, badArgs);
            return;
        }
        case 20:
            w.inCall = "ZORVIK_StartBaudScan";
            // Rare: a classic scan lasts for the rest of its session.
            if (bogus || rng_() % 20 == 0)
                session(w.inCall, ZORVIK_StartBaudScan(h), bogus, false);
            return;
        case 21: {
            w.inCall = "ZORVIK_ReadBaudScan";
            ZORVIK_BaudScanResult r[4];
            session(w.inCall, ZORVIK_ReadBaudScan(h, r, badArgs ? 0 : 4, &count, timeout()), bogus, badArgs);
            return;
        }
        case 22: {
            w.inCall = "ZORVIK_StartFdBaudScan";
            // A missing place for the scan id is the bad argument. The id returned in `u` is
            // dropped; the scan cases below guess small ids instead.
            const int32_t rc = ZORVIK_StartFdBaudScan(h, 0, badArgs ? nullptr : &u, 1 + timeout());
            session(w.inCall, rc, bogus, badArgs);
            return;
        }
        case 23: {
            w.inCall = "ZORVIK_ReadFdBaudScan";
            ZORVIK_FdScanResult r{};
            // Scan ids are 1..65535; 0 is refused like a missing record.
            const uint32_t id = badArgs ? (rng_() % 2 ? 0u : 65536u + rng_() % 5) : 1 + rng_() % 3;
            // With bad arguments the id is already out of range (0 or 65536 to 65540), so half the
            // time the null record comes on top. Sound ids are guesses from 1 to 3 that may match
            // no scan, hence the wide list of codes.
            const int32_t rc = ZORVIK_ReadFdBaudScan(h, id, badArgs && rng_() % 2 ? nullptr : &r, timeout());
            if (!badArgs && !bogus)
                expect(w.inCall, rc, {OK, TMO, ARG, HND, BUSY, NC, IO, NODATA});
            else
                session(w.inCall, rc, bogus, badArgs);
            return;
        }
        case 24:
            w.inCall = "ZORVIK_CancelFdBaudScan";
            session(w.inCall, ZORVIK_CancelFdBaudScan(h, badArgs ? 0 : 1 + rng_() % 3, 1 + timeout()), bogus, badArgs);
            return;
        case 25:
            w.inCall = "ZORVIK_ApplyFdBaudScanResult";
            // A timeout of 0 is the bad argument here, so the sound branch has to add 1.
            session(w.inCall, ZORVIK_ApplyFdBaudScanResult(h, 1 + rng_() % 3, badArgs ? 0 : 1 + timeout()), bogus,
                    badArgs);
            return;
        case 26: {
            w.inCall = "ZORVIK_Iap";
            uint8_t data[32] = {};
            uint32_t version = 7;
            if (badArgs) {
                // Operations 5 to 104 must be refused; the sound branch draws from 0 to 4.
                expect(w.inCall, ZORVIK_Iap(h, 5 + rng_() % 100, 0, 0, data, 4, &version, 100), {ARG});
                return;
            }
            // Mostly the harmless version read; now and then a step or a reset of the adapter.
            const uint32_t op = rng_() % 10 < 7 ? ZORVIK_IAP_READ_VERSION : rng_() % 5;
            // The data size is 0 to 32 and must not grow beyond the `data` array, which the call
            // is handed as a bare pointer.
            const int32_t rc = ZORVIK_Iap(h, op, 0x08000000, rng_() % 64, data, rng_() % 33, &version, 1 + timeout());
            // The random step, offset and size may not fit together, so ARG is accepted on live
            // and bogus handles alike.
            expect(w.inCall, rc, bogus ? Codes{HND, ARG} : Codes{OK, TMO, ARG, HND, BUSY, NC, IO, NODATA});
            return;
        }
        default:
            return;
        }
    }

    Handles& handles_;
    std::mt19937 rng_;
    Worker* w_ = nullptr;
};

// Two openers keep opening and closing sessions while four hammers call everything, and the main
// thread acts as watchdog. After the set time all are stopped and joined, their first problems are
// reported, and one ordinary session shows that the library still works.
TEST(ReliabilityMisuse, EveryExportHammeredWhileSessionsComeAndGo)
{
    const bool tsan = underThreadSanitizer();
    const uint64_t seconds = envNumber("ZORVIK_MISUSE_SECONDS", 20);
    // Openers seed with +100 and +101, hammers with +0 to +3, so no two threads draw the same
    // sequence. The seed repeats the draws, not the timing between threads.
    const uint32_t seed = runSeed();
    // Set once for the whole run: the environment must not change while other threads read it.
    useSimulator("realtime=0,traffic=20000,echo=1,reset_ms=30,fd_scan_step_ms=5,ack_delay_us=300");

    Handles handles;
    std::atomic<bool> stop{false};
    // Held by pointer so that a Worker stays put when the vector grows: running threads keep
    // references to earlier ones.
    std::vector<std::unique_ptr<Worker>> workers;
    // Guards the two counters below while the openers run. The main thread reads them without it,
    // after the joins.
    std::mutex openersMutex;
    uint64_t opens = 0, refusedOpens = 0;

    for (int i = 0; i < 2; ++i) {
        workers.push_back(std::make_unique<Worker>());
        Worker& w = *workers.back();
        w.name = "opener " + std::to_string(i);
        // `i` is copied because the loop changes it while the thread runs; `w` refers to the
        // Worker on the heap, which outlives the thread.
        w.thread = std::thread([&, i] {
            std::mt19937 rng(seed + 100 + i);
            while (!stop.load()) {
                w.inCall = "ZORVIK_Open";
                ZORVIK_Config c = classicConfig(1024, 1024);
                ZORVIK_Handle h = 0;
                const int32_t rc = ZORVIK_Open(nullptr, &c, &h);
                w.calls.fetch_add(1);
                // Busy while another session is open; no adapter while it resets or closes.
                if (rc != OK && rc != BUSY && rc != NODEV && rc != IO && w.problem.empty())
                    w.problem = "ZORVIK_Open returned " + std::to_string(rc);
                if (rc != OK) {
                    std::lock_guard<std::mutex> lock(openersMutex);
                    ++refusedOpens;
                    std::this_thread::sleep_for(Ms(rng() % 5));
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(openersMutex);
                    ++opens;
                }
                // Published before the pause, so the hammers have up to 149 ms (399 under
                // ThreadSanitizer) to use the session.
                handles.current.store(h);
                std::this_thread::sleep_for(Ms(rng() % (tsan ? 400 : 150)));
                w.inCall = "ZORVIK_Close";
                const int32_t closed = ZORVIK_Close(h);
                w.calls.fetch_add(1);
                // Has to be OK even if a hammer disconnected the session meanwhile, as nobody else
                // closes a live handle.
                if (closed != OK && w.problem.empty())
                    w.problem = "ZORVIK_Close of an own session returned " + std::to_string(closed);
                // Stored only after the close has returned. Any earlier, a hammer would demand HND
                // from a session that still answers.
                handles.stale.store(h);
            }
            // Must be the last thing the thread does: the shutdown loop takes it as the sign that
            // a join will not block.
            w.inCall = "(finished)";
        });
    }
    const int hammers = 4;
    for (int i = 0; i < hammers; ++i) {
        workers.push_back(std::make_unique<Worker>());
        Worker& w = *workers.back();
        w.name = "hammer " + std::to_string(i);
        w.thread = std::thread([&, i] {
            Hammer hammer(handles, seed + i);
            while (!stop.load()) {
                hammer.once(w);
                w.calls.fetch_add(1);
            }
            w.inCall = "(finished)";
        });
    }

    // The watchdog: every thread must keep completing calls; none of them waits long by design.
    const auto stallLimit = std::chrono::seconds(tsan ? 120 : 40);
    // These two vectors belong to the main thread alone, one entry per worker, and are sized once
    // all workers exist.
    std::vector<uint64_t> lastCalls(workers.size(), 0);
    std::vector<Clock::time_point> lastProgress(workers.size(), Clock::now());
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    // Compares each call count with the one last seen and restarts that worker's clock on a
    // change. A worker stuck at 500 calls for more than 40 s (120 s under ThreadSanitizer) ends
    // the run.
    auto checkProgress = [&] {
        for (size_t k = 0; k < workers.size(); ++k) {
            const uint64_t c = workers[k]->calls.load();
            // A worker that finished after the stop makes no more calls, and is not stuck.
            if (workers[k]->inCall.load() == std::string("(finished)"))
                continue;
            if (c != lastCalls[k]) {
                lastCalls[k] = c;
                lastProgress[k] = Clock::now();
            } else if (Clock::now() - lastProgress[k] > stallLimit) {
                std::fprintf(stderr, "[misuse] WATCHDOG: %s made no progress for %lld s, stuck in %s (deadlock?)\n",
                             workers[k]->name.c_str(), static_cast<long long>(stallLimit.count()),
                             workers[k]->inCall.load());
                // Needed because the exit below does not flush streams.
                std::fflush(stderr);
                // Ends the process at once, without destructors or exit handlers: those would run
                // beside the stuck thread and could hang as well.
                std::_Exit(3);
            }
        }
    };
    while (Clock::now() < end) {
        std::this_thread::sleep_for(Ms(100));
        checkProgress();
    }
    stop.store(true);
    for (size_t k = 0; k < workers.size(); ++k) {
        // Polls instead of joining straight away, because a join on a stuck thread would block for
        // good with no watchdog running. The marker is compared as text, not as a pointer.
        while (workers[k]->inCall.load() != std::string("(finished)")) {
            std::this_thread::sleep_for(Ms(10));
            checkProgress();
        }
        workers[k]->thread.join();
    }

    uint64_t total = 0;
    for (const auto& w : workers) {
        // Reported here rather than in the workers: after the joins each text is final and can be
        // read without a lock.
        EXPECT_TRUE(w->problem.empty()) << w->name << ": " << w->problem;
        total += w->calls.load();
    }
    std::printf("[misuse] figures: seconds=%llu calls=%llu liveSuccesses=%llu opens=%llu refusedOpens=%llu\n",
                static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(Hammer::liveSuccesses.load()),
                static_cast<unsigned long long>(opens), static_cast<unsigned long long>(refusedOpens));
    // Together with the next check this keeps the run from passing emptily, for instance when
    // every open was refused.
    EXPECT_GT(opens, 0u);
    EXPECT_GT(Hammer::liveSuccesses.load(), 0u) << "no call ever reached a live session";

    // Afterwards the process is in order: a session opens, works and closes.
    ZORVIK_Config c = classicConfig();
    ZORVIK_Handle h = 0;
    // Any value but OK would do; it lets the loop below start.
    int32_t rc = BUSY;
    // Up to 100 attempts with 20 ms between them give the adapter about 2 s to return.
    for (int attempt = 0; attempt < 100 && rc != OK; ++attempt) {
        rc = ZORVIK_Open(nullptr, &c, &h);
        if (rc != OK)
            std::this_thread::sleep_for(Ms(20)); // an adapter reset by the hammer comes back
    }
    ASSERT_EQ(rc, OK);
    ZORVIK_Frame f{};
    f.id = 0x42;
    f.length = 1;
    ZORVIK_TxResult r{};
    // A full round trip: the frame must be acknowledged, not just accepted, before the session
    // counts as working.
    EXPECT_EQ(ZORVIK_SendFrame(h, &f, 1000, 0, &r), OK);
    EXPECT_EQ(r.status, ZORVIK_TX_ACKNOWLEDGED);
    EXPECT_EQ(ZORVIK_Close(h), OK);
}

} // namespace
