// zorvik web without a browser: who gets in, how the page's messages are read, what the server
// keeps of the bus for the pages, and the server itself on loopback with a WebSocket client and a
// stand-in for the bus.
#include "web/bus_pump.h"
#include "web/live_state.h"
#include "web/log_player.h"
#include "web/web_access.h"
#include "web/web_messages.h"
#include "web/web_server.h"

#include "support/eventually.h"
#include "support/qt_events.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QWebSocket>

#include <chrono>
#include <fstream>
#include <functional>
#include <iomanip>
#include <thread>
#include <vector>

namespace {

using zweb::AccessPolicy;
using zweb::AccessRequest;
using zweb::Verdict;

// One hex digit holds 4 bits, so 128 bits make 32 digits.
TEST(WebAccess, TokenIs128BitsOfHexAndFreshEachTime)
{
    const QByteArray a = zweb::makeToken();
    const QByteArray b = zweb::makeToken();
    EXPECT_EQ(a.size(), 32);
    EXPECT_NE(a, b);
    // isxdigit accepts capitals too, so they are excluded separately. The casts matter because a
    // negative char is not a valid argument for these functions.
    for (char c : a)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)));
}

// Each refused row has only one thing wrong: the token rows have a good host and no origin, the
// host rows a good token, the origin rows both. The expected verdict therefore does not depend on
// the order in which the policy checks.
TEST(WebAccess, RequestsPassOnlyWithTokenOwnHostAndOwnOrigin)
{
    const QByteArray token = "0123456789abcdef0123456789abcdef";
    const AccessPolicy policy(token, zweb::hostNamesFor("127.0.0.1", 8080));
    // A token must match as a whole and appear once: one digit more fails, and so does a second t
    // after a correct one. An origin may be another of the server's own names than the Host, in
    // capitals too, but its scheme must be http.
    struct Case {
        const char* target;
        const char* host;
        const char* origin; // nullptr: none sent
        Verdict expected;
    } cases[] = {
        {"/?t=0123456789abcdef0123456789abcdef", "127.0.0.1:8080", nullptr, Verdict::Allowed},
        {"/app.js?x=1&t=0123456789abcdef0123456789abcdef", "localhost:8080", nullptr, Verdict::Allowed},
        {"/ws?t=0123456789abcdef0123456789abcdef", "[::1]:8080", "http://[::1]:8080", Verdict::Allowed},
        {"/ws?t=0123456789abcdef0123456789abcdef", "127.0.0.1:8080", "http://LOCALHOST:8080", Verdict::Allowed},
        {"/", "127.0.0.1:8080", nullptr, Verdict::BadToken},
        {"/?t=", "127.0.0.1:8080", nullptr, Verdict::BadToken},
        {"/?t=0123456789abcdef0123456789abcdee", "127.0.0.1:8080", nullptr, Verdict::BadToken},
        {"/?t=0123456789abcdef0123456789abcdef0", "127.0.0.1:8080", nullptr, Verdict::BadToken},
        {"/?t=0123456789abcdef0123456789abcdef&t=x", "127.0.0.1:8080", nullptr, Verdict::BadToken},
        {"/?t=0123456789abcdef0123456789abcdef", "attacker.example:8080", nullptr, Verdict::BadHost},
        {"/?t=0123456789abcdef0123456789abcdef", "127.0.0.1:8081", nullptr, Verdict::BadHost},
        {"/?t=0123456789abcdef0123456789abcdef", "", nullptr, Verdict::BadHost},
        {"/ws?t=0123456789abcdef0123456789abcdef", "127.0.0.1:8080", "http://attacker.example", Verdict::BadOrigin},
        {"/ws?t=0123456789abcdef0123456789abcdef", "127.0.0.1:8080", "null", Verdict::BadOrigin},
        {"/ws?t=0123456789abcdef0123456789abcdef", "127.0.0.1:8080", "https://127.0.0.1:8080", Verdict::BadOrigin},
        {"/ws?t=0123456789abcdef0123456789abcdef", "127.0.0.1:8080", "", Verdict::BadOrigin},
    };
    for (const Case& c : cases) {
        AccessRequest r;
        r.target = c.target;
        r.host = c.host;
        // An absent Origin and an empty one are different cases: the first passes, as in the rows
        // with nullptr, the second is refused, as in the last row. The flag carries that
        // difference, which the text alone would lose.
        r.hasOrigin = c.origin != nullptr;
        r.origin = c.origin ? c.origin : "";
        EXPECT_EQ(policy.check(r), c.expected) << c.target << " Host " << c.host << " Origin " << (c.origin ? c.origin : "-");
    }
}

// Outside loopback no other names are added, so localhost does not pass there. An IPv6 address
// gets brackets, which keep its colons apart from the one before the port.
TEST(WebAccess, AnotherListeningAddressIsTheOnlyHost)
{
    const QList<QByteArray> hosts = zweb::hostNamesFor("192.168.1.5", 80);
    EXPECT_EQ(hosts, QList<QByteArray>{"192.168.1.5:80"});
    // value(0) gives an empty name for an empty list, so a mistake shows as a failed comparison
    // and not as an access out of range.
    EXPECT_EQ(zweb::hostNamesFor("fe80::1", 9).value(0), QByteArray("[fe80::1]:9"));
}

// One PageRequest takes all the messages in turn, so a value left over from an earlier one would
// show: after ref 7, the periodic message without a ref must read as -1.
TEST(WebMessages, GoodRequestsAreRead)
{
    zweb::PageRequest r;
    QString error;
    // The third argument says whether the session is CAN FD. DEADBEEF is eight digits and so four
    // bytes.
    ASSERT_TRUE(zweb::parsePageRequest(R"({"kind":"send","ref":7,"text":"123#DEADBEEF"})", false, r, error)) << error.toStdString();
    EXPECT_EQ(r.kind, zweb::PageRequest::Kind::Send);
    EXPECT_EQ(r.ref, 7);
    EXPECT_EQ(r.frame.id, 0x123u);
    EXPECT_EQ(r.frame.length, 4);
    // The ## form is a CAN FD frame: flags digit 1, then the single byte AA. It is read here
    // because the session is CAN FD; the test of refusals has such a frame turned down without it.
    ASSERT_TRUE(zweb::parsePageRequest(R"({"kind":"periodic","text":"18FEF100##1AA","periodMs":100})", true, r, error))
        << error.toStdString();
    EXPECT_EQ(r.periodMs, 100u);
    EXPECT_EQ(r.ref, -1);
    EXPECT_TRUE(r.frame.flags & ZORVIK_FLAG_FD);
    // The field "take" of control and the field "on" of terminator both end up in r.on, so its
    // meaning depends on r.kind.
    ASSERT_TRUE(zweb::parsePageRequest(R"({"kind":"control","take":false})", false, r, error));
    EXPECT_FALSE(r.on);
    ASSERT_TRUE(zweb::parsePageRequest(R"({"kind":"terminator","on":true,"ref":0})", false, r, error));
    EXPECT_TRUE(r.on);
    // Zero is a ref like any other; only -1 stands for none.
    EXPECT_EQ(r.ref, 0);
    ASSERT_TRUE(zweb::parsePageRequest(R"({"kind":"stop"})", false, r, error));
    ASSERT_TRUE(zweb::parsePageRequest(R"({"kind":"database","name":"a.dbc","text":"VERSION \"\""})", false, r, error));
    EXPECT_EQ(r.kind, zweb::PageRequest::Kind::Database);
    EXPECT_EQ(r.name, "a.dbc");
    EXPECT_EQ(r.text, "VERSION \"\"");
    ASSERT_TRUE(zweb::parsePageRequest(R"({"kind":"select","id":419360000,"extended":true})", false, r, error));
    EXPECT_EQ(r.id, 419360000u);
    // For select, on holds whether the id is an extended one. This id is above 2047 and could not
    // be a standard one.
    EXPECT_TRUE(r.on);
    ASSERT_TRUE(zweb::parsePageRequest(R"({"kind":"plot","signals":["M.A","M.B"]})", false, r, error));
    EXPECT_EQ(r.plotted, (std::vector<std::string>{"M.A", "M.B"}));
    ASSERT_TRUE(zweb::parsePageRequest(R"({"kind":"sendSignals","message":"M","values":{"A":1.5,"B":"ON"},"periodMs":20})",
                                       false, r, error))
        << error.toStdString();
    // The size is asserted before the elements are used, as indexing a shorter vector would be
    // undefined.
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_TRUE(r.values[0].isNumber);
    EXPECT_EQ(r.values[0].number, 1.5);
    EXPECT_EQ(r.values[1].text, "ON");
    EXPECT_EQ(r.periodMs, 20u);
    // A database is the one message that may be large.
    const QByteArray large = "{\"kind\":\"database\",\"name\":\"big.dbc\",\"text\":\"" + QByteArray(100000, ' ') + "\"}";
    // This message is about twenty times the length of the send request that the next test expects
    // to be refused as too long.
    ASSERT_TRUE(zweb::parsePageRequest(large, false, r, error)) << error.toStdString();
    EXPECT_EQ(r.text.size(), 100000u);
}

// Every row must fail, and for the reason given: a request refused for some other fault would hide
// that the intended check is gone.
TEST(WebMessages, AnythingElseIsRefusedWithItsReason)
{
    // reason is only a part of the expected text, so the words around it can change without
    // touching the rows. The limits are tried just outside: id 800 is 2048 in hex, one above the
    // largest standard id, 536870912 is 2 to the 29th, one above the largest extended id, and nine
    // signals are one more than a plot takes.
    struct Case {
        QByteArray message;
        bool fd;
        const char* reason;
    } cases[] = {
        {"", false, "not JSON"},
        {"{\"kind\":\"send\",", false, "not JSON"},
        {"[1,2]", false, "JSON object"},
        {R"({"text":"123#"})", false, "\"kind\" must be a string"},
        {R"({"kind":"reboot"})", false, "unknown kind 'reboot'"},
        {R"({"kind":"send"})", false, "send needs \"text\""},
        {R"({"kind":"send","text":"123#","extra":1})", false, "unknown field 'extra'"},
        {R"({"kind":"send","text":42})", false, "\"text\" must be a string"},
        {R"({"kind":"send","text":"123#C0FFE"})", false, "bad frame '123#C0FFE': "},
        {R"({"kind":"send","text":"800#00"})", false, "bad frame"},
        {R"({"kind":"send","text":"123##100"})", false, "cannot send"},
        {R"({"kind":"send","text":"123#00","ref":-1})", false, "\"ref\" must be a whole number"},
        {R"({"kind":"send","text":"123#00","ref":1.5})", false, "\"ref\" must be a whole number"},
        {R"({"kind":"periodic","text":"123#00","periodMs":0})", false, "\"periodMs\" must be a whole number from 1"},
        {R"({"kind":"periodic","text":"123#00","periodMs":3600001})", false, "\"periodMs\""},
        {R"({"kind":"periodic","text":"123#00","periodMs":"10"})", false, "\"periodMs\""},
        {R"({"kind":"control","take":1})", false, "\"take\" must be true or false"},
        {R"({"kind":"terminator","on":"yes"})", false, "\"on\" must be true or false"},
        {"{\"kind\":\"send\",\"text\":\"" + QByteArray(5000, '1') + "\"}", false, "message too long"},
        {"{\"kind\":\"database\",\"name\":\"a\",\"text\":\"" + QByteArray(zweb::kMaxDatabaseBytes + 1, ' ') + "\"}", false,
         "database too large"},
        {R"({"kind":"database","name":"a","text":7})", false, "must be strings"},
        {R"({"kind":"select","id":2048,"extended":false})", false, "a standard id is at most 2047"},
        {R"({"kind":"select","id":536870912,"extended":true})", false, "\"id\" must be a whole number"},
        {R"({"kind":"plot","signals":"M.A"})", false, "must be a list"},
        {R"({"kind":"plot","signals":["a","b","c","d","e","f","g","h","i"]})", false, "at most 8 signals"},
        {R"({"kind":"sendSignals","message":"M","values":{"A":true}})", false, "must be a number or a text"},
        {R"({"kind":"sendSignals","message":"M","values":{},"periodMs":0})", false, "\"periodMs\""},
        {R"({"kind":"sendSignals","message":"M"})", false, "sendSignals needs \"values\""},
    };
    for (const Case& c : cases) {
        // Request and error are new for each row, so the reason of one row cannot satisfy the
        // check of the next.
        zweb::PageRequest r;
        QString error;
        EXPECT_FALSE(zweb::parsePageRequest(c.message, c.fd, r, error)) << c.message.left(60).toStdString();
        EXPECT_NE(error.toStdString().find(c.reason), std::string::npos)
            << c.message.left(60).toStdString() << " -> " << error.toStdString();
    }
}

// A standard data frame of two bytes, the second zero. The time is in microseconds; callers that
// pass a running number as byte0 cast it, so it wraps at 256.
ZORVIK_Frame frame(uint32_t id, uint64_t us, uint8_t byte0 = 0)
{
    ZORVIK_Frame f{};
    f.id = id;
    f.length = 2;
    f.data[0] = byte0;
    f.timestampUs = us;
    return f;
}

TEST(WebLiveState, APageBehindGetsTheNewestFramesAndTheCountOfTheRest)
{
    zweb::LiveState state(500000, 500000);
    // A cursor belongs to one page and marks how far that page has read. Taken at the end, it
    // makes the page start with the frames added after this point.
    zweb::TraceCursor cursor = state.cursorAtEnd();
    std::vector<ZORVIK_Frame> frames;
    // The ids cycle through 0x100 to 0x103 and the first byte counts modulo 256, so the last frame
    // can be told from its neighbours.
    for (uint32_t i = 0; i < 5000; ++i)
        frames.push_back(frame(0x100 + i % 4, 1000 + i * 100, uint8_t(i)));
    state.addFrames(frames.data(), 3000, 0, 0);
    // The second batch continues the first, so the frames left out are counted across both calls
    // and not for the last batch alone.
    state.addFrames(frames.data() + 3000, 2000, 1, 1000);
    const QJsonArray sent = state.traceFor(cursor);
    ASSERT_EQ(size_t(sent.size()), zweb::kFramesPerUpdate);
    // A page that fell behind gets one update's worth of the newest frames; the older ones are not
    // sent later but added to skipped.
    EXPECT_EQ(cursor.skipped, 5000 - zweb::kFramesPerUpdate);
    // The newest frame comes last.
    EXPECT_EQ(sent.last().toArray().at(1).toDouble(), double(0x100 + 4999 % 4));
    // The last frame is number 4999, and 4999 modulo 256 is 135, or 0x87; its second byte is zero.
    EXPECT_NE(sent.last().toArray().at(3).toString().indexOf("87 00"), -1) << sent.last().toArray().at(3).toString().toStdString();
    // The call before moved the cursor to the end, so asking again without new frames gives
    // nothing.
    EXPECT_TRUE(state.traceFor(cursor).isEmpty());
    state.addFrames(frames.data(), 3, 2, 2000);
    EXPECT_EQ(state.traceFor(cursor).size(), 3);
    // skipped is a running total over the cursor's life. Three frames fit into one update, so it
    // stays as it was, while framesSeen counts all 5003.
    EXPECT_EQ(cursor.skipped, 5000 - zweb::kFramesPerUpdate);
    EXPECT_EQ(state.framesSeen(), 5003u);
}

TEST(WebLiveState, TableHasOneRowPerIdWithPeriodAndChangedBytes)
{
    zweb::LiveState state(500000, 500000);
    for (uint32_t i = 0; i < 20; ++i) {
        // Id 0x10 comes every 10000 us with a first byte that counts up; id 0x20 comes halfway
        // between and keeps the byte 7. So only the first row may report a changed byte.
        const ZORVIK_Frame f[] = {frame(0x10, i * 10000, uint8_t(i)), frame(0x20, i * 10000 + 5000, 7)};
        // The two times are the same moment, once in milliseconds and once in microseconds, and
        // must advance together.
        state.addFrames(f, 2, int64_t(i) * 10, int64_t(i) * 10000);
    }
    const QJsonObject table = state.table(200);
    const QJsonArray rows = table.value("rows").toArray();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(table.value("total").toDouble(), 2);
    const QJsonObject first = rows.at(0).toObject();
    EXPECT_EQ(first.value("id").toDouble(), 0x10);
    EXPECT_EQ(first.value("count").toDouble(), 20);
    // The period is that of the frames' own timestamps: 10000 us apart is 10 ms, although the loop
    // adds them all at once.
    EXPECT_DOUBLE_EQ(first.value("periodMs").toDouble(), 10.0);
    // The row shows the newest data: the last i is 19, which is 0x13, followed by the zero byte.
    // In changed stands the index of the byte that differs, here 0.
    EXPECT_EQ(first.value("data").toString(), "1300");
    EXPECT_EQ(first.value("changed").toArray(), QJsonArray{0});
    EXPECT_TRUE(rows.at(1).toObject().value("changed").toArray().isEmpty());
}

// Three stores are filled past their limits, each in its own way: the trace by frames, the table
// by distinct ids, the series by samples.
TEST(WebLiveState, MemoryIsBoundedByTheNewestTraceTheRowsSentAndTheSeries)
{
    zweb::LiveState state(500000, 500000);
    std::vector<ZORVIK_Frame> frames;
    for (uint32_t i = 0; i < 3000; ++i)
        frames.push_back(frame(i, 1000 + i));
    state.addFrames(frames.data(), frames.size(), 0, 0);
    // A cursor of zeros stands before the first frame, so all 3000 are new to it and those beyond
    // one update count as skipped.
    zweb::TraceCursor cursor{};
    EXPECT_EQ(size_t(state.traceFor(cursor).size()), zweb::kFramesPerUpdate);
    EXPECT_EQ(cursor.skipped, 3000 - zweb::kFramesPerUpdate);
    const QJsonObject table = state.table(0);
    // Only the number of rows sent is limited; total still tells the page how many ids there are.
    EXPECT_EQ(size_t(table.value("rows").toArray().size()), zweb::kTableRowsSent);
    EXPECT_EQ(table.value("total").toDouble(), 3000);
    // Rows quiet for long leave.
    EXPECT_EQ(state.table(int64_t(zweb::kRowQuietMs) + 1).value("total").toDouble(), 0);
    // Ten samples more than are kept, so the oldest have to give way.
    for (size_t i = 0; i < zweb::kSeriesKeep + 10; ++i)
        state.sample(int64_t(i), int64_t(i) * 1000);
    EXPECT_EQ(size_t(state.series().size()), zweb::kSeriesKeep);
}

// Requests wait for the pump's thread in one bounded queue, whatever their kind: a page that asks
// faster than the adapter answers gets "busy" for the rest, never a queue that grows without end.
TEST(WebBusPump, EveryKindOfRequestWaitsInOneBoundedQueue)
{
    // Each kind gets a pump of its own, so every one has to reach the bound by itself and none can
    // profit from a queue filled by another.
    for (const char* kind : {"send", "terminator", "record"}) {
        SCOPED_TRACE(kind);
        const zcli::GlobalOptions options;
        zweb::LiveState state(500000, 500000);
        zweb::BusPump pump(options, state); // not started: nothing takes the requests
        const int asked = 1000;
        for (int ref = 0; ref < asked; ++ref) {
            if (std::string(kind) == "send")
                pump.send(ZORVIK_Frame{}, 1, ref);
            else if (std::string(kind) == "terminator")
                pump.terminator(true, 1, ref);
            else
                pump.record(true, 1, ref);
        }
        // Without the pump's thread no accepted request is ever carried out, so the outcomes here
        // are refusals only.
        const std::vector<zweb::TxOutcome> refused = pump.takeOutcomes();
        ASSERT_FALSE(refused.empty());
        // Fewer refusals than requests means that some were queued; a pump that refused everything
        // would pass the other checks.
        ASSERT_LT(refused.size(), size_t(asked));
        for (const zweb::TxOutcome& o : refused) {
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(o.status.toStdString(), "busy");
        }
        // The first requests are the ones kept; those after the bound are refused in order.
        EXPECT_EQ(refused.back().ref, asked - 1);
        // With a bound of 100, say, refs 0 to 99 would be queued and 900 refused, the first of
        // them 1000 - 900 = 100. Together with the last ref this shows that the kept requests are
        // the oldest.
        EXPECT_EQ(refused.front().ref, asked - int64_t(refused.size()));
    }
}

TEST(WebLogPlayer, ARecordingIsPlayedAtItsPaceAndNothingIsSent)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("bus.log").toStdString();
    {
        std::ofstream out(path, std::ios::binary);
        // The frames are i * 10000 us apart, filled up to six digits: i = 3 gives .030000. The
        // base goes back to decimal after the data byte, or the next time would be written in hex.
        // setw holds for one output only and is therefore repeated.
        for (int i = 0; i < 30; ++i)
            out << "(1700000000." << std::setw(6) << std::setfill('0') << i * 10000 << ") can0 123#" << std::setw(2)
                << std::hex << i << std::dec << "\r\n";
        out << "not a log line\n";
    }
    zweb::LiveState state(500000, 500000);
    zweb::LogPlayer player(path, state, false, QJsonObject{});
    std::string error;
    // The inner block has closed the file by now, so the player finds every line in it.
    ASSERT_TRUE(player.start(error)) << error;
    QElapsedTimer t;
    t.start();
    // Nothing here processes events: the player gets on by itself while this thread sleeps. The
    // bound keeps a player that never finishes from blocking the test.
    while (!player.finished() && t.elapsed() < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(player.finished());
    // 30 frames 10 ms apart take at least the 290 ms between the first and the last.
    EXPECT_GE(t.elapsed(), 280);
    EXPECT_EQ(state.framesSeen(), 30u);
    const QJsonObject row = state.table(0).value("rows").toArray().at(0).toObject();
    EXPECT_EQ(row.value("id").toDouble(), 0x123);
    EXPECT_NEAR(row.value("periodMs").toDouble(), 10.0, 0.001);
    // The last frame carries i = 29, or 0x1D. The log has it in small letters, the table shows
    // capitals.
    EXPECT_EQ(row.value("data").toString(), "1D");
    const QJsonObject info = player.info();
    EXPECT_EQ(info.value("logFrames").toDouble(), 30);
    EXPECT_EQ(info.value("logSkippedLines").toDouble(), 1);
    EXPECT_TRUE(info.value("firstSkipped").toString().startsWith("line 31: ")) << info.value("firstSkipped").toString().toStdString();
    // A send request to a player still gets an answer with its ref, a refusal, so the page that
    // asked is not left waiting.
    player.send(ZORVIK_Frame{}, 1, 9);
    const std::vector<zweb::TxOutcome> outcomes = player.takeOutcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].ok);
    EXPECT_EQ(outcomes[0].ref, 9);
    std::string missing;
    // The constructor takes a path that does not exist; the failure comes from start(), with a
    // text for the user.
    zweb::LogPlayer none(dir.filePath("absent.log").toStdString(), state, false, QJsonObject{});
    EXPECT_FALSE(none.start(missing));
    EXPECT_NE(missing.find("cannot read the log"), std::string::npos);
}

// ---- signals -------------------------------------------------------------------------------

const char kTestDbc[] = R"(VERSION ""
BU_: Sim
BO_ 192 Mixed0: 8 Sim
 SG_ Counter : 0|8@1+ (1,0) [0|255] "" Vector__XXX
 SG_ Eighth : 8|8@1+ (0.5,0) [0|127.5] "km/h" Vector__XXX
BO_ 2566844672 MixedExt: 8 Sim
 SG_ Level : 16|8@1+ (1,-40) [-40|215] "degC" Vector__XXX
VAL_ 2566844672 Level 57 "seventeen" ;
)";

// The frame always has eight bytes; those not given stay zero. The list must not be longer than
// f.data, as the copy does not check. The same number with and without the extended flag is two
// different messages.
ZORVIK_Frame frame8(uint32_t id, bool extended, uint64_t us, std::initializer_list<uint8_t> bytes)
{
    ZORVIK_Frame f{};
    f.id = id;
    f.flags = extended ? ZORVIK_FLAG_EXTENDED : 0;
    f.length = 8;
    f.timestampUs = us;
    std::copy(bytes.begin(), bytes.end(), f.data);
    return f;
}

TEST(WebSignals, APagesDatabaseDecodesTheSelectedMessageAndKeepsBoundedSeries)
{
    // No databases shared by the server, so only what this page loads can be found.
    zweb::PageSignals page(nullptr);
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_FALSE(page.load("page.dbc", "BO_ 1 X: 8 Y\n SG_ A 0|8@1+ (1,0) [0|1] \"\" Z\n", warnings, error));
    EXPECT_EQ(error.rfind("page.dbc:2:8: ", 0), 0u) << error;
    ASSERT_TRUE(page.load("mixed.dbc", kTestDbc, warnings, error)) << error;
    // 0x7DF is 2015, the number the message names in decimal.
    EXPECT_FALSE(page.select(0x7DF, false, error));
    EXPECT_NE(error.find("no database has a message with id 2015"), std::string::npos) << error;
    // The database writes this id as 2566844672: the top bit, 2147483648, marks it as extended,
    // and what remains is 419361024, or 0x18FEF100.
    ASSERT_TRUE(page.select(0x18FEF100, true, error)) << error;
    EXPECT_FALSE(page.plot({"Mixed0.Nothing"}, 1, error));
    EXPECT_NE(error.find("no signal \"Mixed0.Nothing\""), std::string::npos) << error;
    // One name more than allowed. Every name exists, so only their number can be the reason.
    EXPECT_FALSE(page.plot(std::vector<std::string>(zweb::kMaxPlotted + 1, "Mixed0.Counter"), 1, error));
    // The 7 is the page's ref for this plot and comes back as plotRef, so the page can tell its
    // points from those of an earlier plot.
    ASSERT_TRUE(page.plot({"Mixed0.Counter", "MixedExt.Level"}, 7, error)) << error;

    // Far more frames than a plot keeps: the newest kPlotKeep samples each.
    std::vector<ZORVIK_Frame> frames;
    for (uint32_t i = 0; i < zweb::kPlotKeep + 500; ++i) {
        frames.push_back(frame8(0xC0, false, 1000000 + i * 1000, {uint8_t(i), 4}));
        // Level is the third byte with offset -40: 0x39 is 57, and 57 - 40 = 17, the value that
        // the database also names "seventeen".
        frames.push_back(frame8(0x18FEF100, true, 1000500 + i * 1000, {0, 0, 0x39}));
    }
    frames.push_back(frame8(0xC0, true, 9000000, {0xFF})); // an extended id is another message
    page.add(frames.data(), frames.size());
    // 500 samples more than the limit went in for each signal; each plot has its own bound, so one
    // cannot push out the other.
    EXPECT_EQ(page.samplesHeld(0), zweb::kPlotKeep);
    EXPECT_EQ(page.samplesHeld(1), zweb::kPlotKeep);
    QJsonObject u = page.update();
    EXPECT_EQ(u.value("plotRef").toDouble(), 7);
    const QJsonObject selected = u.value("selected").toObject();
    EXPECT_EQ(selected.value("message").toString(), "MixedExt");
    // Each value is a row of name, physical value, unit and the database's text for the raw value.
    EXPECT_EQ(selected.value("values").toArray(), (QJsonArray{QJsonArray{"Level", 17.0, "degC", "seventeen"}}));
    QJsonArray plots = u.value("plots").toArray();
    ASSERT_EQ(plots.size(), 2);
    const QJsonArray t = plots.at(0).toObject().value("t").toArray(), v = plots.at(0).toObject().value("v").toArray();
    ASSERT_EQ(size_t(t.size()), zweb::kPlotKeep);
    // Times go out in seconds. The first frame is at 1000000 us, or 1.0 s, and the last index is
    // kPlotKeep + 499 at 0.001 s each, so the samples kept are the newest.
    EXPECT_DOUBLE_EQ(t.last().toDouble(), 1.0 + (zweb::kPlotKeep + 499) * 0.001);
    // The expected value wraps at 256 like the byte sent. Had the extended frame with 0xFF been
    // taken for Mixed0, the series would end in 255.
    EXPECT_EQ(v.last().toDouble(), double(uint8_t(zweb::kPlotKeep + 499)));
    // Only what came since goes with the next update.
    page.add(frames.data(), 3);
    plots = page.update().value("plots").toArray();
    EXPECT_EQ(plots.at(0).toObject().value("t").toArray().size(), 2);
    EXPECT_EQ(plots.at(1).toObject().value("t").toArray().size(), 1);
    // A new database ends the selection and the plots that pointed into the old one.
    ASSERT_TRUE(page.load("mixed.dbc", kTestDbc, warnings, error));
    // Neither a selected message nor a plot is left, although the same text was loaded again; the
    // page has to ask for both anew.
    EXPECT_FALSE(page.active());
}

TEST(WebSignals, EncodingChecksEveryValueAndNamesWhatIsWrong)
{
    zweb::SharedDatabases shared;
    // The entry is made first and the parser fills it in place. PageSignals gets only a pointer to
    // the shared databases, so they are declared before it and live longer.
    shared.databases.emplace_back();
    ASSERT_TRUE(hostcan::dbc::parse(kTestDbc, shared.databases.back()).ok);
    zweb::PageSignals page(&shared);
    // These helpers make the two kinds of input: a number, or a text that may be a number in
    // writing or one of the names the database gives to a value.
    auto number = [](const char* s, double v) { zweb::SignalInput in; in.signal = s; in.isNumber = true; in.number = v; return in; };
    auto text = [](const char* s, const char* t) { zweb::SignalInput in; in.signal = s; in.text = t; return in; };
    // 300 and -1 lie outside Counter's eight bits without sign and must be refused, not cut to
    // fit. Mixed0 has no Speed, and "warm" is no name for a value of Level.
    struct Case {
        const char* message;
        std::vector<zweb::SignalInput> values;
        const char* error; // nullptr: encodes
    } cases[] = {
        {"Mixed0", {number("Counter", 300)}, "Counter"},
        {"Mixed0", {number("Counter", -1)}, "Counter"},
        {"Mixed0", {number("Speed", 1)}, "message \"Mixed0\" has no signal \"Speed\""},
        {"Nothing", {}, "no message \"Nothing\""},
        {"MixedExt", {text("Level", "warm")}, "'warm' is neither a number nor one of its values"},
        {"Mixed0", {number("Counter", 66), text("Eighth", "12.5")}, nullptr},
        {"MixedExt", {text("Level", "seventeen")}, nullptr},
    };
    for (const Case& c : cases) {
        ZORVIK_Frame f{};
        std::vector<std::string> warnings;
        std::string error;
        const bool ok = page.encode(c.message, c.values, false, f, warnings, error);
        // Checked both ways: a row with an error text must fail, and a row without one must
        // encode.
        EXPECT_EQ(ok, c.error == nullptr) << c.message << ": " << error;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    ZORVIK_Frame f{};
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(page.encode("Mixed0", {number("Counter", 66), text("Eighth", "12.5")}, true, f, warnings, error));
    EXPECT_EQ(f.id, 0xC0u);
    EXPECT_EQ(f.flags, uint32_t(ZORVIK_FLAG_FD)); // a CAN FD session sends CAN FD frames
    EXPECT_EQ(f.length, 8);
    EXPECT_EQ(f.data[0], 66);
    // Eighth has the factor 0.5, so the physical value 12.5 is the raw value 25. It was given as
    // text and is read as a number.
    EXPECT_EQ(f.data[1], 25);
    ASSERT_TRUE(page.encode("MixedExt", {text("Level", "seventeen")}, false, f, warnings, error));
    // The top bit of the database's id has become the extended flag and is gone from f.id. The
    // session is not CAN FD this time, so that flag is absent.
    EXPECT_EQ(f.flags, uint32_t(ZORVIK_FLAG_EXTENDED));
    EXPECT_EQ(f.id, 0x18FEF100u);
    // The name stands for the raw value 57, or 0x39, which goes into the byte as it is, without
    // factor and offset.
    EXPECT_EQ(f.data[2], 0x39);
}

// ---- the server on loopback ---------------------------------------------------------------

struct FakeBus : zweb::BusLink {
    std::vector<ZORVIK_Frame> sent;
    std::vector<zweb::TxOutcome> outcomes;
    // The bus is a classic one, so pages cannot send CAN FD frames in these tests.
    bool fd() const override { return false; }
    // Notes the frame and at once puts an outcome with the same client and ref in store; the
    // server collects it through takeOutcomes and passes it on to that page as its result.
    void send(const ZORVIK_Frame& f, int client, int64_t ref) override
    {
        sent.push_back(f);
        outcomes.push_back({client, ref, true, "acknowledged", ""});
    }
    // This and the two below leave no outcome, so a page asking for them would get no result from
    // this bus.
    void periodic(const ZORVIK_Frame&, uint32_t, int, int64_t) override {}
    void terminator(bool, int, int64_t) override {}
    void record(bool, int, int64_t) override {}
    QString recordingsFolder() const override { return folder; }
    QString folder;
    // Hands the outcomes over and leaves the list empty, so each is delivered once.
    std::vector<zweb::TxOutcome> takeOutcomes() override { return std::exchange(outcomes, {}); }
    QJsonObject info() const override { return QJsonObject{{"identity", "test"}}; }
};

// The pages of these tests are sockets on the test's own thread. Their messages arrive only while
// events are processed, so every wait has to go through here.
bool waitUntil(const std::function<bool()>& condition, int ms = 20000)
{
    return testsupport::eventuallyWithEvents(condition, ms);
}

// The server is given state and bus when it is built, so both are declared before it and destroyed
// after it.
class WebServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ensureCoreApplication(); }
    void SetUp() override
    {
        QString error;
        // Port 0 lets the system choose a free one, so tests running side by side do not collide;
        // server.port() tells which it was.
        ASSERT_TRUE(server.start("127.0.0.1", 0, error)) << error.toStdString();
    }
    // A page: a WebSocket that collects the server's messages.
    struct Client {
        QWebSocket socket;
        std::vector<QJsonObject> got;
        // The handler keeps this, so a Client must stay where it was made. A test with a list of
        // them therefore holds them through unique_ptr.
        Client() { QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& t) {
                       got.push_back(QJsonDocument::fromJson(t.toUtf8()).object()); }); }
        // Searches from the newest message back. The pointer leads into got and holds only until
        // the next message arrives, so it is fetched anew after each wait.
        const QJsonObject* last(const char* kind) const
        {
            for (auto it = got.rbegin(); it != got.rend(); ++it)
                if (it->value("kind").toString() == kind)
                    return &*it;
            return nullptr;
        }
    };
    // Only begins to connect. The page is usable once its "hello" has come, which every caller
    // waits for.
    void open(Client& c, const QByteArray& origin = QByteArray())
    {
        QNetworkRequest request(QUrl(QString("ws://127.0.0.1:%1/ws?t=%2").arg(server.port()).arg(QString(server.token()))));
        if (!origin.isEmpty())
            request.setRawHeader("Origin", origin);
        c.socket.open(request);
    }
    zweb::LiveState state{500000, 500000};
    FakeBus bus;
    zweb::WebServer server{state, bus};
};

TEST_F(WebServerTest, OnePageHoldsControlOthersWatchAndBadMessagesChangeNothing)
{
    Client a, b;
    open(a, QString("http://127.0.0.1:%1").arg(server.port()).toLatin1());
    ASSERT_TRUE(waitUntil([&] { return a.last("hello"); }));
    // The first page gets control without asking. The second is opened only after that, so it is
    // certain which of them holds it.
    EXPECT_TRUE(a.last("hello")->value("control").toBool());
    open(b);
    ASSERT_TRUE(waitUntil([&] { return b.last("hello") && a.got.size() >= 3; }));
    EXPECT_FALSE(b.last("hello")->value("control").toBool());
    EXPECT_TRUE(b.last("control")->value("heldElsewhere").toBool());

    // Five digits are no whole bytes, "flash" is no known kind, and the other page has no control:
    // four of these five requests must fail and only the last may reach the bus.
    a.socket.sendTextMessage(R"({"kind":"send","ref":1,"text":"123#C0FFE"})");
    a.socket.sendTextMessage(R"({"kind":"flash","ref":2})");
    b.socket.sendTextMessage(R"({"kind":"send","ref":3,"text":"123#00"})");
    b.socket.sendTextMessage(R"({"kind":"control","take":true,"ref":4})");
    a.socket.sendTextMessage(R"({"kind":"send","ref":5,"text":"123#C0FFEE"})");
    // Messages of one socket are handled in order, so the result of a's last request means that
    // its two bad ones have been answered. The other page has a socket of its own and is waited
    // for separately.
    ASSERT_TRUE(waitUntil([&] { return a.last("result") && b.got.size() >= 4; }));
    ASSERT_EQ(bus.sent.size(), 1u);
    EXPECT_EQ(bus.sent[0].length, 3);
    EXPECT_EQ(a.last("result")->value("ref").toDouble(), 5);
    EXPECT_EQ(a.last("result")->value("status").toString(), "acknowledged");
    std::vector<std::pair<double, QString>> errors;
    // Going through the pages one after the other fixes the order: a's two errors come first, then
    // b's two, however the answers were interleaved.
    for (const Client* c : {&a, &b})
        for (const QJsonObject& o : c->got)
            if (o.value("kind") == "error")
                errors.emplace_back(o.value("ref").toDouble(), o.value("message").toString());
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_TRUE(errors[0].second.startsWith("bad frame")) << errors[0].second.toStdString();
    EXPECT_TRUE(errors[1].second.startsWith("unknown kind")) << errors[1].second.toStdString();
    EXPECT_EQ(errors[2].first, 3);
    EXPECT_TRUE(errors[3].second.contains("another page holds control")) << errors[3].second.toStdString();
    EXPECT_EQ(a.socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(b.socket.state(), QAbstractSocket::ConnectedState);

    // When the holder goes, the control is free and the watcher can take it.
    a.socket.close();
    // The server must have noticed the closing first; a request for control that came earlier
    // would still be refused.
    ASSERT_TRUE(waitUntil([&] { return server.pages() == 1; }));
    b.socket.sendTextMessage(R"({"kind":"control","take":true})");
    // An earlier "control" message is already there, so the newest one is looked at until it says
    // that the page has control.
    ASSERT_TRUE(waitUntil([&] { return b.last("control")->value("control").toBool(); }));
}

TEST_F(WebServerTest, UpdatesComeAtABoundedRateWithTheNewestFrames)
{
    Client a;
    open(a);
    ASSERT_TRUE(waitUntil([&] { return a.last("hello"); }));
    std::vector<ZORVIK_Frame> frames;
    for (uint32_t i = 0; i < 1000; ++i)
        frames.push_back(frame(0x300, i * 100));
    QElapsedTimer t;
    t.start();
    for (int round = 0; round < 10; ++round) {
        // Each round adds the same 1000 frames again with the current time, in milliseconds and in
        // microseconds, so 10000 have come at the end.
        state.addFrames(frames.data(), frames.size(), t.elapsed(), t.nsecsElapsed() / 1000);
        // The condition is never true, so this simply processes events for 50 ms, which lets
        // updates go out between the rounds.
        waitUntil([] { return false; }, 50);
    }
    ASSERT_TRUE(waitUntil([&] { return a.last("update") && a.last("update")->value("bus").toObject().value("frames").toDouble() == 10000; }));
    // Taken after the last update has arrived, so the time covers every update counted below.
    const qint64 elapsed = t.elapsed();
    size_t updates = 0;
    double framesSent = 0;
    for (const QJsonObject& o : a.got)
        if (o.value("kind") == "update") {
            ++updates;
            framesSent += o.value("frames").toArray().size();
            EXPECT_LE(size_t(o.value("frames").toArray().size()), zweb::kFramesPerUpdate);
        }
    // Never more updates than the rate allows over the time that passed (one for the start).
    EXPECT_LE(updates, size_t(elapsed * zweb::kMaxUpdatesPerSecond / 1000 + 1));
    // Every frame was either sent or counted as skipped. skipped is a running total, so it is
    // taken from the last update only, while the frames are summed over all of them.
    EXPECT_EQ(framesSent + a.last("update")->value("skipped").toDouble(), 10000);
}

TEST_F(WebServerTest, EachPageDecodesWithItsDatabaseAndSendsMessagesFromSignals)
{
    Client a, b;
    open(a);
    ASSERT_TRUE(waitUntil([&] { return a.last("hello"); }));
    open(b);
    ASSERT_TRUE(waitUntil([&] { return b.last("hello"); }));
    auto send = [](Client& c, const QJsonObject& o) {
        c.socket.sendTextMessage(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    };
    // Finds the error that answers a given request. Empty text means that none has come yet, which
    // the waits below rely on.
    auto errorFor = [](const Client& c, double ref) -> QString {
        for (const QJsonObject& o : c.got)
            if (o.value("kind") == "error" && o.value("ref").toDouble() == ref)
                return o.value("message").toString();
        return QString();
    };
    send(a, {{"kind", "database"}, {"ref", 1}, {"name", "broken.dbc"}, {"text", "BO_ 1 X: 8 Y\n SG_ A 0|8@1+ (1,0) [0|1] \"\" Z\n"}});
    send(a, {{"kind", "database"}, {"ref", 2}, {"name", "mixed.dbc"}, {"text", kTestDbc}});
    ASSERT_TRUE(waitUntil([&] { return a.last("database"); }));
    EXPECT_TRUE(errorFor(a, 1).startsWith("broken.dbc:2:8: ")) << errorFor(a, 1).toStdString();
    EXPECT_EQ(a.last("database")->value("messages").toArray().size(), 2);
    // The database is the loading page's own: the other page does not know the message.
    send(b, {{"kind", "select"}, {"ref", 3}, {"id", 0xC0}, {"extended", false}});
    send(a, {{"kind", "select"}, {"ref", 4}, {"id", 0xC0}, {"extended", false}});
    send(a, {{"kind", "plot"}, {"ref", 5}, {"signals", QJsonArray{"Mixed0.Counter"}}});
    ASSERT_TRUE(waitUntil([&] { return !errorFor(b, 3).isEmpty(); }));
    EXPECT_TRUE(errorFor(b, 3).contains("no database has a message")) << errorFor(b, 3).toStdString();
    std::vector<ZORVIK_Frame> frames;
    // Counter runs from 0 to 49, one frame every 5 ms.
    for (uint8_t i = 0; i < 50; ++i)
        frames.push_back(frame8(0xC0, false, 1000000 + i * 5000u, {i}));
    // An update carries only the points that are new, so they have to be added up over all updates
    // with this plot's ref. More than 50 would mean that points came twice.
    auto plotted = [&] {
        double points = 0;
        for (const QJsonObject& o : a.got)
            if (o.value("kind") == "update" && o.value("signals").toObject().value("plotRef").toDouble() == 5)
                points += o.value("signals").toObject().value("plots").toArray().at(0).toObject().value("t").toArray().size();
        return points;
    };
    // The frames come after the requests have been taken (the page's first update carries the plot).
    ASSERT_TRUE(waitUntil([&] { return a.last("update") && a.last("update")->contains("signals"); }));
    state.addFrames(frames.data(), frames.size(), 0, 0);
    ASSERT_TRUE(waitUntil([&] { return plotted() == 50; }));
    const QJsonObject sel = a.last("update")->value("signals").toObject().value("selected").toObject();
    // The newest frame decides the selected message's values: the first signal is Counter, and its
    // second field is the physical value, 49.
    EXPECT_EQ(sel.value("values").toArray().at(0).toArray().at(1).toDouble(), 49);
    // A page without a selection or a plot gets no such part in its updates.
    EXPECT_FALSE(b.last("update")->contains("signals"));

    // Sending from signals needs control, like every send; the codec's refusals come back.
    send(b, {{"kind", "sendSignals"}, {"ref", 6}, {"message", "Mixed0"}, {"values", QJsonObject{{"Counter", 1}}}});
    // Counter ends at 255, so 256 is one too many. This request is refused by the encoder, b's by
    // the rule of control.
    send(a, {{"kind", "sendSignals"}, {"ref", 7}, {"message", "Mixed0"}, {"values", QJsonObject{{"Counter", 256}}}});
    send(a, {{"kind", "sendSignals"}, {"ref", 8}, {"message", "Mixed0"}, {"values", QJsonObject{{"Counter", 66}, {"Eighth", "12.5"}}}});
    ASSERT_TRUE(waitUntil([&] { return a.last("encoded") && a.last("result") && !errorFor(b, 6).isEmpty(); }));
    EXPECT_TRUE(errorFor(b, 6).contains("another page holds control")) << errorFor(b, 6).toStdString();
    EXPECT_TRUE(errorFor(a, 7).contains("Counter")) << errorFor(a, 7).toStdString();
    // Of the three requests only one may have reached the bus.
    ASSERT_EQ(bus.sent.size(), 1u);
    EXPECT_EQ(bus.sent[0].id, 0xC0u);
    EXPECT_EQ(bus.sent[0].data[0], 66);
    EXPECT_EQ(bus.sent[0].data[1], 25);
    // The page is also told the frame as text: 66 is 0x42, 12.5 / 0.5 = 25 is 0x19, and the six
    // bytes without a signal are zero.
    EXPECT_EQ(a.last("encoded")->value("text").toString(), "0C0#4219000000000000");
    EXPECT_EQ(a.last("result")->value("ref").toDouble(), 8);
}

TEST_F(WebServerTest, DatabasesGivenToTheServerAreEveryPagesAndLoadedOnesAreBoundedTogether)
{
    zweb::SharedDatabases shared;
    shared.databases.emplace_back();
    ASSERT_TRUE(hostcan::dbc::parse(kTestDbc, shared.databases.back()).ok);
    // Names and warnings run parallel to the databases, so each gets one entry for the one
    // database.
    shared.names.push_back("mixed.dbc");
    shared.warnings.emplace_back();
    server.setDatabases(&shared);
    // A database as large as a page may load: one long comment.
    const std::string large = "VERSION \"\"\nCM_ \"" + std::string(size_t(zweb::kMaxDatabaseBytes) - 20, 'x') + "\";\n";
    const int fit = int(zweb::kMaxLoadedBytesTotal / zweb::kMaxDatabaseBytes);
    std::vector<std::unique_ptr<Client>> pages;
    // One page more than can hold such a database at the same time.
    for (int i = 0; i <= fit; ++i) {
        pages.push_back(std::make_unique<Client>());
        open(*pages.back());
    }
    for (auto& c : pages) {
        ASSERT_TRUE(waitUntil([&] { return c->last("hello"); }));
        const QJsonArray dbs = c->last("hello")->value("databases").toArray();
        ASSERT_EQ(dbs.size(), 1);
        EXPECT_EQ(dbs.at(0).toObject().value("name").toString(), "mixed.dbc");
    }
    for (auto& c : pages) {
        c->socket.sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{
            {"kind", "database"}, {"ref", 1}, {"name", "big.dbc"}, {"text", QString::fromStdString(large)}}).toJson(QJsonDocument::Compact)));
        // Each page is answered before the next one loads, so it is certain that the last is the
        // one for which no room is left.
        ASSERT_TRUE(waitUntil([&] { return c->last("database") || c->last("error"); }));
    }
    for (int i = 0; i < fit; ++i)
        EXPECT_TRUE(pages[size_t(i)]->last("database")) << i;
    ASSERT_TRUE(pages.back()->last("error"));
    EXPECT_TRUE(pages.back()->last("error")->value("message").toString().contains("at most 16384 KiB together"))
        << pages.back()->last("error")->value("message").toString().toStdString();
    // A page that goes frees its share.
    pages.front()->socket.close();
    // The share is free only when the server has dropped the page, so the second try has to wait
    // for that.
    ASSERT_TRUE(waitUntil([&] { return server.pages() == fit; }));
    // The refusal of the first try is dropped, so that only the answer to the second is left to
    // look at.
    pages.back()->got.clear();
    pages.back()->socket.sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{
        {"kind", "database"}, {"name", "big.dbc"}, {"text", QString::fromStdString(large)}}).toJson(QJsonDocument::Compact)));
    EXPECT_TRUE(waitUntil([&] { return pages.back()->last("database"); }));
}

TEST_F(WebServerTest, UpgradesWithoutTokenOrFromAnotherSiteGet403)
{
    // Written by hand, because a WebSocket client would set some of these headers itself. The
    // first has a wrong token; the other two have the right one, but a foreign Origin or a foreign
    // Host.
    for (const QByteArray& head :
         {QByteArray("GET /ws?t=" + QByteArray(32, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1:%P\r\n"),
          QByteArray("GET /ws?t=%T HTTP/1.1\r\nHost: 127.0.0.1:%P\r\nOrigin: http://attacker.example\r\n"),
          QByteArray("GET /ws?t=%T HTTP/1.1\r\nHost: rebound.example:%P\r\n")}) {
        QByteArray request = head + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                    "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        // Port and token are known only once the server runs, so they are filled in here.
        request.replace("%P", QByteArray::number(server.port())).replace("%T", server.token());
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", server.port());
        ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write(request);
        QByteArray reply;
        // Ends with the complete head of the reply or with the connection, whichever comes first;
        // the text is read before the state is looked at.
        ASSERT_TRUE(waitUntil([&] {
            reply += socket.readAll();
            return reply.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
        }));
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 403")) << reply.left(200).toStdString();
    }
    // None of the refused requests may have been counted as a page.
    EXPECT_EQ(server.pages(), 0);
}

} // namespace

namespace {

TEST_F(WebServerTest, AServerThatGoesWithPagesOpenClosesThemCleanly)
{
    FakeBus otherBus;
    // A server of its own, as the fixture's has to last until the test ends. Its bus is declared
    // before it and so outlives it.
    auto other = std::make_unique<zweb::WebServer>(state, otherBus);
    QString error;
    ASSERT_TRUE(other->start("127.0.0.1", 0, error)) << error.toStdString();
    Client a;
    a.socket.open(QUrl(QString("ws://127.0.0.1:%1/ws?t=%2").arg(other->port()).arg(QString(other->token()))));
    ASSERT_TRUE(waitUntil([&] { return a.last("hello"); }));
    // Destroys the server while the page is connected. The page must see its connection end soon
    // and not be left with one that looks open.
    other.reset();
    EXPECT_TRUE(waitUntil([&] { return a.socket.state() == QAbstractSocket::UnconnectedState; }));
}

} // namespace
