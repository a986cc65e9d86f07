// zorvik web run as a user runs it, against the virtual adapter, with a test client instead of a
// browser (so that it runs under Wine too): the page with its token and without, one WebSocket
// exchange, a frame and a message of the --dbc database sent and acknowledged, and a broken
// database stopping the tool before the adapter is opened.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include "support/eventually.h"
#include "support/qt_events.h"
#include "support/tool_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Message 192 is id 0xC0, and Counter fills its first byte with factor 1 and offset 0, so a
// physical value goes on the bus unchanged: 66 is sent as 0x42.
const char kDbc[] = "VERSION \"\"\nBU_: Sim\nBO_ 192 Mixed0: 8 Sim\n"
                    " SG_ Counter : 0|8@1+ (1,0) [0|255] \"\" Vector__XXX\n";

// Sockets of the test thread make progress only while its events are processed, so a plain sleep
// loop would never see a connection or a message. The result is false when the condition did not
// hold within ms; callers assert on it or look at what arrived.
bool waitUntil(const std::function<bool()>& condition, int ms = 20000)
{
    return testsupport::eventuallyWithEvents(condition, ms);
}

// The order of the members matters: tool_ is built from the path of dir_, so dir_ must be declared
// first. Destruction runs the other way round, so the directory goes last, when nothing uses it
// any more.
class WebToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ensureCoreApplication(); }
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    // A tool still running is killed with its child object.
    void TearDown() override { child_.reset(); }
    // The unnamed stream is destroyed at the end of its statement, so the file is flushed and
    // closed before the tool is given the path. Binary mode keeps the line ends as written on
    // every system.
    std::string write(const char* name, const std::string& text)
    {
        const std::string path = dir_.filePath(name).toStdString();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    void start(const std::vector<std::string>& args)
    {
        testsupport::ToolStart how;
        // One variable is the user's data folder on Linux, the other on Windows. Setting both
        // keeps what the tool looks up through them inside the test's own directory.
        how.environment = {{"XDG_DATA_HOME", dir_.path()}, {"LOCALAPPDATA", dir_.path()}};
        how.timeoutMs = 60000;
        child_ = tool_.start(args, how);
    }
    // Needs a child from start(). A process that is still starting counts as running, so a wait
    // does not end before the tool had its chance.
    bool running() const { return child_->process->state() != QProcess::NotRunning; }
    // The status line and body of a GET made by hand.
    QByteArray get(quint16 port, const QByteArray& target)
    {
        QTcpSocket s;
        s.connectToHost("127.0.0.1", port);
        // Without a connection the reply is empty, so every startsWith check of a caller fails
        // instead of hanging.
        if (!waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }))
            return QByteArray();
        s.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\nConnection: close\r\n\r\n");
        QByteArray reply;
        // Until the body's length arrived (the server may keep the connection) or it closed.
        waitUntil([&] {
            reply += s.readAll();
            const qsizetype end = reply.indexOf("\r\n\r\n");
            // Header names may come in either case. The search covers only the part before the
            // blank line, so text of the body cannot pass for a header.
            const QRegularExpressionMatch length =
                QRegularExpression("\r\ncontent-length: *(\\d+)", QRegularExpression::CaseInsensitiveOption)
                    .match(QString::fromLatin1(reply.left(end)));
            // The 4 is the blank line's two line ends: with end at 100 and a length of 20 the
            // reply is complete at 124 bytes. A reply without a length is complete only when the
            // server closes.
            return (end >= 0 && length.hasMatch() && reply.size() >= end + 4 + length.captured(1).toLongLong()) ||
                   s.state() == QAbstractSocket::UnconnectedState;
        });
        return reply;
    }
    QTemporaryDir dir_;
    testsupport::ToolProcess tool_{QStringLiteral(ZORVIK_TOOL_PATH), dir_.path().toStdString()};
    std::unique_ptr<testsupport::ToolChild> child_;
};

TEST_F(WebToolTest, ThePageItsSocketAndASendFromIt)
{
    const std::string dbc = write("mixed.dbc", kDbc);
    start({"--fd", "--simulate=traffic_profile=mixed,echo=1", "web", "--dbc", dbc});
    QByteArray printed;
    QRegularExpressionMatch m;
    // The whole output is read again each time, so an address written only in part does not match
    // until its 32 token digits are there. The wait also ends when the tool exits, and the
    // assertion after it then shows both outputs.
    ASSERT_TRUE(waitUntil([&] {
        printed = QByteArray::fromStdString(testsupport::readFile(child_->outPath));
        m = QRegularExpression("http://127\\.0\\.0\\.1:(\\d+)/\\?t=([0-9a-f]{32})").match(QString::fromLatin1(printed));
        return m.hasMatch() || !running();
    })) << printed.toStdString();
    ASSERT_TRUE(m.hasMatch()) << printed.toStdString() << testsupport::readFile(child_->errPath);
    const quint16 port = quint16(m.captured(1).toUInt());
    const QByteArray token = m.captured(2).toLatin1();

    const QByteArray page = get(port, "/?t=" + token);
    EXPECT_TRUE(page.startsWith("HTTP/1.1 200")) << page.left(200).toStdString();
    EXPECT_TRUE(page.contains("app.js?t=" + token));
    EXPECT_TRUE(get(port, "/").startsWith("HTTP/1.1 403"));
    EXPECT_TRUE(get(port, "/?t=" + QByteArray(32, '0')).startsWith("HTTP/1.1 403"));

    QWebSocket ws;
    std::vector<QJsonObject> got;
    QObject::connect(&ws, &QWebSocket::textMessageReceived,
                     [&](const QString& t) { got.push_back(QJsonDocument::fromJson(t.toUtf8()).object()); });
    ws.open(QUrl(QString("ws://127.0.0.1:%1/ws?t=%2").arg(port).arg(QString::fromLatin1(token))));
    // Gives the first match in order of arrival. The pointer leads into got, which may move its
    // elements when another message is added, so it holds only until events are processed again;
    // hello is copied for that reason.
    auto find = [&](const char* kind, const std::function<bool(const QJsonObject&)>& ok) -> const QJsonObject* {
        for (const QJsonObject& o : got)
            if (o.value("kind") == kind && ok(o))
                return &o;
        return nullptr;
    };
    auto any = [](const QJsonObject&) { return true; };
    ASSERT_TRUE(waitUntil([&] { return find("hello", any); }));
    const QJsonObject hello = *find("hello", any);
    EXPECT_TRUE(hello.value("control").toBool());
    EXPECT_EQ(hello.value("databases").toArray().at(0).toObject().value("name").toString(), "mixed.dbc");
    // The mixed traffic's twelve ids reach the table.
    ASSERT_TRUE(waitUntil([&] {
        return find("update", [](const QJsonObject& o) { return o.value("ids").toObject().value("total").toDouble() >= 12; });
    }));
    // After ## comes one digit of flags, then the data: C0FFEE is three bytes. The third request
    // ends in C0FFE, five digits and so half a byte too few, and must come back as an error.
    ws.sendTextMessage(R"({"kind":"send","ref":1,"text":"5A5##0C0FFEE"})");
    ws.sendTextMessage(R"({"kind":"sendSignals","ref":2,"message":"Mixed0","values":{"Counter":66}})");
    ws.sendTextMessage(R"({"kind":"send","ref":3,"text":"5A5##0C0FFE"})");
    auto resultOf = [&](double ref) {
        return find("result", [ref](const QJsonObject& o) { return o.value("ref").toDouble() == ref; });
    };
    // Results and the error are awaited together, so their order does not matter. On failure the
    // messages received are printed without the updates, which would bury the rest.
    ASSERT_TRUE(waitUntil([&] { return resultOf(1) && resultOf(2) && find("error", any); })) << [&] {
        std::string kinds;
        for (const QJsonObject& o : got)
            if (o.value("kind") != "update")
                kinds += QJsonDocument(o).toJson(QJsonDocument::Compact).left(300).toStdString() + "\n";
        return kinds;
    }();
    EXPECT_EQ(resultOf(1)->value("status").toString(), "acknowledged");
    EXPECT_EQ(resultOf(2)->value("status").toString(), "acknowledged");
    EXPECT_TRUE(find("error", any)->value("message").toString().startsWith("bad frame"));
    // A refused request costs the page only that request, not its connection.
    EXPECT_EQ(ws.state(), QAbstractSocket::ConnectedState);
}

TEST_F(WebToolTest, ABrokenDatabaseEndsTheToolBeforeTheAdapter)
{
    // The colon after the signal's name is left out. In the second line the parser meets the 0 at
    // column 8 instead, which is the 2:8 expected in the message below.
    const std::string dbc = write("broken.dbc", "BO_ 1 X: 8 Y\n SG_ A 0|8@1+ (1,0) [0|1] \"\" Z\n");
    // No adapter at all: the database is read first.
    start({"--device", "no-such-adapter", "web", "--dbc", dbc});
    const testsupport::ToolRun r = tool_.finish(*child_);
    EXPECT_EQ(r.exitCode, 1);
    const QString err = QString::fromStdString(r.err);
    EXPECT_TRUE(err.contains("broken.dbc:2:8: ")) << err.toStdString();
}

} // namespace
