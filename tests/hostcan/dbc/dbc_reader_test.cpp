// The reader: what it keeps from each statement, where it says a file is wrong, and the one
// warning each recoverable oddity gets.
#include <hostcan/dbc.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

using namespace hostcan::dbc;

namespace {

const char* const kFull = R"DBC(VERSION "1.2 \"beta\""

NS_ :
	NS_DESC_
	CM_
	BA_DEF_

BS_: 500000 : 1,2

BU_: ECU Gateway Dash

VAL_TABLE_ OnOff 1 "On" 0 "Off" ;

BO_ 291 Engine: 8 ECU
 SG_ Speed : 0|16@1+ (0.1,0) [0|250] "km/h" Dash,Gateway
 SG_ Gear : 16|4@1+ (1,0) [0|15] "" Dash

BO_ 2364540158 Body: 64 Gateway
 SG_ Temp : 7|8@0- (0.5,-40) [-40|87.5] "degC" Vector__XXX

BO_TX_BU_ 291 : Gateway,ECU;

CM_ "the whole database";
CM_ BU_ ECU "engine control";
CM_ BO_ 291 "sent every 10 ms";
CM_ SG_ 291 Speed "a \"quoted\" word,
and a second line";
BA_DEF_ BO_ "GenMsgCycleTime" INT 0 65535;
BA_DEF_ SG_ "GenSigStartValue" INT 0 100000;
BA_DEF_ BO_ "VFrameFormat" ENUM "StandardCAN","ExtendedCAN","StandardCAN_FD","ExtendedCAN_FD";
BA_DEF_ "BusType" STRING ;
BA_DEF_REL_ BU_SG_REL_ "GenSigTimeoutTime" INT 0 65535;
BA_DEF_DEF_ "GenMsgCycleTime" 0;
BA_DEF_DEF_ "BusType" "CAN";
BA_ "BusType" "CAN FD";
BA_ "GenMsgCycleTime" BO_ 291 10;
BA_ "GenSigStartValue" SG_ 291 Gear 3;
BA_ "VFrameFormat" BO_ 2364540158 3;
BA_REL_ "GenSigTimeoutTime" BU_SG_REL_ Dash SG_ 291 Speed 100;
VAL_ 291 Gear 0 "Neutral" 1 "First" ;
SIG_GROUP_ 291 Drive 1 : Speed Gear;
)DBC";

TEST(DbcReader, KeepsWhatTheFileSays)
{
    Database db;
    const LoadResult r = parse(kFull, db);
    ASSERT_TRUE(r.ok) << r.error.where.line << ":" << r.error.where.column << " " << r.error.text;
    EXPECT_TRUE(db.warnings.empty()) << db.warnings.front().text;
    EXPECT_EQ(db.version, "1.2 \"beta\"");
    EXPECT_EQ(db.newSymbols, (std::vector<std::string>{"NS_DESC_", "CM_", "BA_DEF_"}));
    ASSERT_TRUE(db.baudrate);
    EXPECT_EQ(*db.baudrate, 500000u);
    ASSERT_EQ(db.nodes.size(), 3u);
    EXPECT_EQ(db.nodes[0].comment, "engine control");
    EXPECT_EQ(db.valueTables.at("OnOff").at(1), "On");
    EXPECT_EQ(db.comment, "the whole database");
    EXPECT_EQ(db.attributes.at("BusType").text, "CAN FD");
    ASSERT_EQ(db.relationAttributes.size(), 1u);
    EXPECT_EQ(db.relationAttributes[0].target, "Speed");
    ASSERT_EQ(db.signalGroups.size(), 1u);
    EXPECT_EQ(db.signalGroups[0].signals, (std::vector<std::string>{"Speed", "Gear"}));

    const Message* engine = db.find(291, false);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->senders, (std::vector<std::string>{"ECU", "Gateway"}));
    EXPECT_EQ(engine->comment, "sent every 10 ms");
    ASSERT_TRUE(engine->cycleTimeMs);
    EXPECT_EQ(*engine->cycleTimeMs, 10u);
    EXPECT_FALSE(engine->fd);
    const Signal* speed = engine->findSignal("Speed");
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->comment, "a \"quoted\" word,\nand a second line");
    EXPECT_EQ(speed->unit, "km/h");
    EXPECT_EQ(speed->receivers, (std::vector<std::string>{"Dash", "Gateway"}));
    EXPECT_DOUBLE_EQ(speed->factor, 0.1);
    EXPECT_DOUBLE_EQ(speed->maximum, 250);
    const Signal* gear = engine->findSignal("Gear");
    EXPECT_EQ(gear->initialRaw, 3u);
    EXPECT_EQ(gear->values.at(1), "First");

    // Bit 31 marks the extended id; VFrameFormat 3 is "ExtendedCAN_FD".
    const Message* body = db.find(0x0CF004FE, true);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->fileId, 2364540158u);
    EXPECT_TRUE(body->fd);
    EXPECT_FALSE(body->cycleTimeMs);  // the default 0 is no cycle
    EXPECT_EQ(body->signals[0].byteOrder, ByteOrder::BigEndian);
    EXPECT_TRUE(body->signals[0].isSigned);
    EXPECT_EQ(db.find(0x0CF004FE, false), nullptr);
}

TEST(DbcReader, CrlfAndLfReadTheSame)
{
    std::string crlf;
    for (const char* p = kFull; *p; ++p) {
        if (*p == '\n')
            crlf += '\r';
        crlf += *p;
    }
    Database lf, cr;
    ASSERT_TRUE(parse(kFull, lf).ok);
    ASSERT_TRUE(parse(crlf, cr).ok);
    EXPECT_EQ(cr.find(291, false)->findSignal("Speed")->comment, lf.find(291, false)->findSignal("Speed")->comment);
    EXPECT_EQ(cr.messages.size(), lf.messages.size());
    // Positions count lines the same way.
    Database bad;
    const LoadResult r = parse("VERSION \"\"\r\n\r\nBO_ 1 A: 8 X\r\n SG_ S : 0|8@2+ (1,0) [0|0] \"\" X\r\n", bad);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.where.line, 4);
    EXPECT_EQ(r.error.where.column, 14);
}

struct Malformed {
    const char* name;
    const char* text;
    int line;
    int column;
    const char* says;
};

const Malformed kMalformed[] = {
    {"bad byte order", "BO_ 1 A: 8 X\n SG_ S : 0|8@2+ (1,0) [0|0] \"\" X\n", 2, 14, "expected the byte order"},
    {"missing colon after message name", "BO_ 1 A 8 X\n", 1, 9, "expected ':' after the message's name"},
    {"length above 64", "BO_ 1 A: 65 X\n", 1, 10, "at most 64"},
    {"missing sign", "BO_ 1 A: 8 X\n SG_ S : 0|8@1 (1,0) [0|0] \"\" X\n", 2, 16, "expected '+' (unsigned) or '-'"},
    {"missing factor paren", "BO_ 1 A: 8 X\n SG_ S : 0|8@1+ 1,0) [0|0] \"\" X\n", 2, 17, "expected '(' before the factor"},
    {"unit not quoted", "BO_ 1 A: 8 X\n SG_ S : 0|8@1+ (1,0) [0|0] km X\n", 2, 29, "expected the unit (a quoted string)"},
    {"zero length", "BO_ 1 A: 8 X\n SG_ S : 0|0@1+ (1,0) [0|0] \"\" X\n", 2, 12, "1 to 64 bits"},
    {"length above 64 bits", "BO_ 1 A: 8 X\n SG_ S : 0|65@1+ (1,0) [0|0] \"\" X\n", 2, 12, "at most 64"},
    {"signal past byte 64", "BO_ 1 A: 64 X\n SG_ S : 508|8@1+ (1,0) [0|0] \"\" X\n", 2, 10, "reaches past byte 64"},
    {"signal outside a message", "VERSION \"\"\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" X\n", 2, 2, "expected BO_ before SG_"},
    {"unknown keyword", "VERSION \"\"\nBOGUS_ 1;\n", 2, 1, "found 'BOGUS_'"},
    {"unterminated string", "VERSION \"\"\nCM_ \"never closed;\n", 2, 5, "unterminated string"},
    {"stray character", "VERSION \"\"\n# comment\n", 2, 1, "unexpected '#'"},
    {"duplicate message id", "BO_ 1 A: 8 X\nBO_ 1 B: 8 X\n", 2, 5, "already defined at line 1"},
    {"duplicate signal", "BO_ 1 A: 8 X\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" X\n SG_ S : 8|8@1+ (1,0) [0|0] \"\" X\n", 3, 6,
     "already defined in message \"A\""},
    {"extended id beyond 29 bits", "BO_ 3758096384 A: 8 X\n", 1, 5, "at most 29 bits"},
    {"multiplexed without multiplexor", "BO_ 1 A: 8 X\n SG_ S m1 : 0|8@1+ (1,0) [0|0] \"\" X\n", 2, 6,
     "has no multiplexor signal (M)"},
    {"bad multiplexer indicator", "BO_ 1 A: 8 X\n SG_ S x1 : 0|8@1+ (1,0) [0|0] \"\" X\n", 2, 8,
     "expected ':' or a multiplexer indicator"},
    {"two multiplexors, no SG_MUL_VAL_",
     "BO_ 1 A: 8 X\n SG_ M1 M : 0|4@1+ (1,0) [0|0] \"\" X\n SG_ M2 M : 4|4@1+ (1,0) [0|0] \"\" X\n"
     " SG_ S m1 : 8|8@1+ (1,0) [0|0] \"\" X\n",
     4, 6, "several multiplexors (M1, M2)"},
    {"float of the wrong length", "BO_ 1 A: 8 X\n SG_ S : 0|16@1+ (1,0) [0|0] \"\" X\nSIG_VALTYPE_ 1 S : 1;\n", 3, 20,
     "a float needs 32"},
    {"attribute value missing its semicolon", "BA_DEF_ BO_ \"A\" INT 0 1;\nBA_ \"A\" BO_ 1 1\n", 3, 1,
     "expected ';' after the attribute value, found the end of the file"},
    {"SG_MUL_VAL_ range reversed",
     "BO_ 1 A: 8 X\n SG_ W M : 0|4@1+ (1,0) [0|0] \"\" X\n SG_ S m1 : 8|8@1+ (1,0) [0|0] \"\" X\nSG_MUL_VAL_ 1 S W 5-3;\n",
     4, 19, "low <= high"},
    {"attribute of unknown type", "BA_DEF_ BO_ \"A\" LIST 0 1;\n", 1, 17, "expected the attribute's type"},
};

class MalformedDbc : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedDbc, FailsAtTheExactPosition)
{
    const Malformed& m = GetParam();
    Database db;
    const LoadResult r = parse(m.text, db);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.where.line, m.line) << r.error.text;
    EXPECT_EQ(r.error.where.column, m.column) << r.error.text;
    EXPECT_NE(r.error.text.find(m.says), std::string::npos) << r.error.text;
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedDbc, ::testing::ValuesIn(kMalformed), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
});

struct Oddity {
    const char* name;
    const char* text;
    int line;
    int column;
    const char* says;
};

const Oddity kOddities[] = {
    {"attribute without definition", "BO_ 1 A: 8 X\nBA_ \"Mystery\" BO_ 1 5;\n", 2, 5, "has no definition"},
    {"overlapping signals", "BO_ 1 A: 8 X\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" X\n SG_ T : 4|8@1+ (1,0) [0|0] \"\" X\n",
     3, 6, "signal \"T\" overlaps signal \"S\""},
    {"signal past the message", "BO_ 1 A: 2 X\n SG_ S : 8|16@1+ (1,0) [0|0] \"\" X\n", 2, 6,
     "reaches past the 2 bytes of message \"A\""},
    {"VAL_ for a missing signal", "BO_ 1 A: 8 X\nVAL_ 1 Nope 0 \"zero\" ;\n", 2, 6,
     "signal \"Nope\", which message \"A\" does not have"},
    {"VAL_ for a missing message", "VAL_ 7 Nope 0 \"zero\" ;\n", 1, 6, "message id 7, which the file does not define"},
    {"comment for a missing message", "CM_ BO_ 9 \"who\";\n", 1, 9, "message id 9"},
    {"standard id above 0x7FF", "BO_ 4096 A: 8 X\n", 1, 5, "read as extended"},
    {"a skipped statement", "BO_ 1 A: 8 X\nSGTYPE_ T : 8@1+ (1,0) [0|0] \"\" 0 , VT;\n", 2, 1, "SGTYPE_ is not used"},
    {"start value that does not fit", "BA_DEF_ SG_ \"GenSigStartValue\" INT 0 1000;\nBO_ 1 A: 8 X\n"
     " SG_ S : 0|4@1+ (1,0) [0|0] \"\" X\nBA_ \"GenSigStartValue\" SG_ 1 S 16;\n",
     3, 6, "GenSigStartValue 16 of signal \"S\""},
};

class OddDbc : public ::testing::TestWithParam<Oddity> {};

TEST_P(OddDbc, LoadsWithOneWarning)
{
    const Oddity& o = GetParam();
    Database db;
    const LoadResult r = parse(o.text, db);
    ASSERT_TRUE(r.ok) << r.error.text;
    ASSERT_EQ(db.warnings.size(), 1u) << db.warnings.front().text;
    EXPECT_EQ(db.warnings[0].where.line, o.line) << db.warnings[0].text;
    EXPECT_EQ(db.warnings[0].where.column, o.column) << db.warnings[0].text;
    EXPECT_NE(db.warnings[0].text.find(o.says), std::string::npos) << db.warnings[0].text;
}

INSTANTIATE_TEST_SUITE_P(Table, OddDbc, ::testing::ValuesIn(kOddities), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
});

TEST(DbcReader, MultiplexedSignalsInOtherGroupsDoNotOverlap)
{
    Database db;
    ASSERT_TRUE(parse("BO_ 1 A: 8 X\n SG_ W M : 0|8@1+ (1,0) [0|0] \"\" X\n"
                      " SG_ P m0 : 8|8@1+ (1,0) [0|0] \"\" X\n SG_ Q m1 : 8|8@1+ (1,0) [0|0] \"\" X\n",
                      db)
                    .ok);
    EXPECT_TRUE(db.warnings.empty());
}

TEST(DbcReader, LoadNamesTheFileInErrorsAndWarnings)
{
    const std::string path = ::testing::TempDir() + "dbc_reader_test_odd.dbc";
    {
        std::ofstream out(path, std::ios::binary);
        out << "BO_ 1 A: 2 X\n SG_ S : 8|16@1+ (1,0) [0|0] \"\" X\n";
    }
    Database db;
    std::vector<std::string> warnings;
    EXPECT_EQ(load(path, db, &warnings), "");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind(path + ":2:6: warning: signal \"S\" reaches past", 0), 0u) << warnings[0];
    {
        std::ofstream out(path, std::ios::binary);
        out << "BO_ 1 A 2 X\n";
    }
    EXPECT_EQ(load(path, db), path + ":1:9: expected ':' after the message's name, found '2'");
    std::remove(path.c_str());
    EXPECT_NE(load(path, db).find(path + ": cannot read the file"), std::string::npos);
}

} // namespace
