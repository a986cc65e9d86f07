// Decode and encode on small databases that show each rule: rounding, the bit-width check, the
// minimum/maximum warning, initial values, multiplexing (plain and SG_MUL_VAL_), float signals and
// frames of another length.
#include <hostcan/dbc.h>
#include <hostcan/dbc_codec.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace hostcan::dbc;

namespace {

// ASSERT_ macros need a function returning void, so a failed parse is recorded here with its line
// and column, and the test goes on with whatever db holds.
Database load(const char* text)
{
    Database db;
    const LoadResult r = parse(text, db);
    EXPECT_TRUE(r.ok) << r.error.where.line << ":" << r.error.where.column << ": " << r.error.text;
    return db;
}

// The result points into d.signals, so it is good only until d is decoded into again. It is null
// for a signal the frame did not yield.
const DecodedSignal* find(const Decoded& d, const std::string& name)
{
    for (const DecodedSignal& s : d.signals)
        if (s.signal->name == name)
            return &s;
    return nullptr;
}

const char* const kScaled = R"(
BA_DEF_ SG_ "GenSigStartValue" INT -1000 1000;
BO_ 16 Scaled: 8 X
 SG_ Tenths : 0|8@1+ (0.1,0) [0|20] "V" X
 SG_ Signed : 8|8@1- (0.5,0) [-64|63.5] "" X
 SG_ Offset : 16|8@1+ (1,-40) [-40|215] "degC" X
 SG_ Motorola : 39|12@0+ (1,0) [0|4095] "" X
 SG_ Start : 48|8@1+ (1,0) [0|255] "" X
BA_ "GenSigStartValue" SG_ 16 Start 170;
)";

TEST(DbcEncode, RoundsToTheNearestRawValue)
{
    const Database db = load(kScaled);
    const Message& m = *db.findByName("Scaled");
    const EncodeResult r = encode(m, {SignalSetting::physical("Tenths", 12.34), SignalSetting::physical("Signed", -3.3),
                                      SignalSetting::physical("Offset", 21.6), SignalSetting::physical("Motorola", 0xABC)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.warnings.empty());
    // 12.34 / 0.1 = 123.4 -> 123; -3.3 / 0.5 = -6.6 -> -7 (0xF9); 21.6 + 40 = 61.6 -> 62;
    // big-endian 12 bits from bit 39: 0xAB in byte 4, 0xC in byte 5's high nibble; Start keeps
    // its GenSigStartValue 170 (0xAA).
    const std::vector<uint8_t> want = {123, 0xF9, 62, 0, 0xAB, 0xC0, 0xAA, 0};
    EXPECT_EQ(r.data, want);

    Decoded d;
    decodeMessage(m, r.data.data(), 8, d);
    // The value that comes back is that of the rounded raw 123, about 12.3, not the 12.34 that was
    // given.
    EXPECT_DOUBLE_EQ(find(d, "Tenths")->value, 123 * 0.1);
    // raw carries the sign, so the byte 0xF9 reads as -7; bits, used for Motorola below, is the
    // unsigned pattern.
    EXPECT_EQ(find(d, "Signed")->raw, -7);
    EXPECT_DOUBLE_EQ(find(d, "Offset")->value, 22);
    EXPECT_EQ(find(d, "Motorola")->bits, 0xABCu);
}

// One value that encode must refuse; says is the whole error text, compared exactly.
struct OutOfRange {
    const char* signal;
    double value;
    const char* says;
};

TEST(DbcEncode, RefusesWhatDoesNotFitTheBitsNamingTheSignal)
{
    const Database db = load(kScaled);
    const Message& m = *db.findByName("Scaled");
    // The values lie one raw step past an edge: 25.6 / 0.1 = 256 where 255 is the highest, -64.5 /
    // 0.5 = -129 where -128 is the lowest. NAN has no raw value at all, so it gets a message
    // without a range.
    const OutOfRange cases[] = {
        {"Tenths", 25.6, "signal \"Tenths\": 25.6 is raw 256, outside its 8 bits (0..255)"},
        {"Tenths", -0.1, "signal \"Tenths\": -0.1 is raw -1, outside its 8 bits (0..255)"},
        {"Signed", -64.5, "signal \"Signed\": -64.5 is raw -129, outside its 8 signed bits (-128..127)"},
        {"Signed", 64, "signal \"Signed\": 64 is raw 128, outside its 8 signed bits (-128..127)"},
        {"Offset", NAN, "signal \"Offset\": nan is no finite value"},
        {"Motorola", 4096, "signal \"Motorola\": 4096 is raw 4096, outside its 12 bits (0..4095)"},
    };
    for (const OutOfRange& c : cases) {
        const EncodeResult r = encode(m, {SignalSetting::physical(c.signal, c.value)});
        EXPECT_FALSE(r.ok) << c.signal << " " << c.value;
        EXPECT_EQ(r.error, c.says);
    }
    // The edges fit.
    EXPECT_TRUE(encode(m, {SignalSetting::physical("Signed", -64)}).ok);
    // 25.5 is raw 255, the last that fits. It is also above the maximum of 20, which must not make
    // the encode fail.
    EXPECT_TRUE(encode(m, {SignalSetting::physical("Tenths", 25.5)}).ok);
    const EncodeResult unknown = encode(m, {SignalSetting::physical("Nope", 1)});
    EXPECT_EQ(unknown.error, "message \"Scaled\" has no signal \"Nope\"");
    // A raw value skips factor and offset but not the width check: 0x1000 is 4096, one more than
    // 12 bits hold.
    const EncodeResult raw = encode(m, {SignalSetting::rawValue("Motorola", 0x1000)});
    EXPECT_EQ(raw.error, "signal \"Motorola\": raw 4096 does not fit its 12 bits (0..4095)");
}

// 21 / 0.1 = 210 fits the 8 bits, so passing the maximum of 20 costs only a warning and the value
// is still written.
TEST(DbcEncode, WarnsOutsideMinimumAndMaximum)
{
    const Database db = load(kScaled);
    const EncodeResult r = encode(*db.findByName("Scaled"), {SignalSetting::physical("Tenths", 21)});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], "signal \"Tenths\": 21 is outside its range [0|20]");
    EXPECT_EQ(r.data[0], 210);
}

// Page, in byte 0, selects what bytes 1 and 2 mean: A0 or A1 across both, or Sub and Deep in one
// each. Sub is selected by Page 2 and is itself a multiplexor. Ranged bears no m mark; only its
// SG_MUL_VAL_ line ties it to Sub. The start value 4660 of A1 is 0x1234.
const char* const kMux = R"(
BA_DEF_ SG_ "GenSigStartValue" INT 0 1000;
BO_ 32 Muxed: 8 X
 SG_ Page M : 0|8@1+ (1,0) [0|0] "" X
 SG_ Always : 56|8@1+ (1,0) [0|0] "" X
 SG_ A0 m0 : 8|16@1+ (1,0) [0|0] "" X
 SG_ A1 m1 : 8|16@1+ (1,0) [0|0] "" X
 SG_ Sub m2M : 8|8@1+ (1,0) [0|0] "" X
 SG_ Deep m2 : 16|8@1+ (1,0) [0|0] "" X
 SG_ Ranged : 24|8@1+ (1,0) [0|0] "" X
BA_ "GenSigStartValue" SG_ 32 Page 1;
BA_ "GenSigStartValue" SG_ 32 A1 4660;
SG_MUL_VAL_ 32 Deep Page 2-2;
SG_MUL_VAL_ 32 Ranged Sub 3-5, 9-9;
)";

TEST(DbcMultiplexing, DecodesOnlyTheSelectedSignals)
{
    const Database db = load(kMux);
    ASSERT_TRUE(db.warnings.empty()) << db.warnings.front().text;
    const Message& m = *db.findByName("Muxed");
    struct Case {
        std::vector<uint8_t> data;
        std::vector<std::string> present;
    };
    // Byte 1 is Sub only on page 2. There 4 lies in 3-5 and 9 in 9-9, so Ranged is present, while
    // 6 falls in the gap. On page 3 byte 1 is 4 again, but Sub is not selected, so Ranged must be
    // absent with it.
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, {"Page", "Always", "A0"}},
        {{1, 1, 2, 3, 4, 5, 6, 7}, {"Page", "Always", "A1"}},
        {{2, 4, 2, 3, 4, 5, 6, 7}, {"Page", "Always", "Sub", "Deep", "Ranged"}},
        {{2, 9, 2, 3, 4, 5, 6, 7}, {"Page", "Always", "Sub", "Deep", "Ranged"}},
        {{2, 6, 2, 3, 4, 5, 6, 7}, {"Page", "Always", "Sub", "Deep"}},
        {{3, 4, 2, 3, 4, 5, 6, 7}, {"Page", "Always"}},
    };
    // One Decoded serves all the cases, so a signal left over from the frame before would show as
    // an extra name.
    Decoded d;
    for (const Case& c : cases) {
        decodeMessage(m, c.data.data(), 8, d);
        std::vector<std::string> names;
        for (const DecodedSignal& s : d.signals)
            names.push_back(s.signal->name);
        // Both lists are sorted because only the set of signals matters here, not their order.
        std::sort(names.begin(), names.end());
        std::vector<std::string> want = c.present;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want) << "page " << int(c.data[0]) << " sub " << int(c.data[1]);
    }
}

TEST(DbcMultiplexing, EncodeSetsTheMultiplexorsTheNamedSignalsNeed)
{
    const Database db = load(kMux);
    const Message& m = *db.findByName("Muxed");
    // Nothing named: Page takes its start value 1, so A1 is written with its own (0x1234).
    EncodeResult r = encode(m, {});
    ASSERT_TRUE(r.ok) << r.error;
    // A1 is little-endian, so 0x1234 is stored as 0x34, 0x12.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 0x34, 0x12, 0, 0, 0, 0, 0}));
    // A0 needs Page 0.
    r = encode(m, {SignalSetting::physical("A0", 0xBEEF)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0xEF, 0xBE, 0, 0, 0, 0, 0}));
    // Ranged needs Sub in 3..5 or 9, and Sub needs Page 2: the chain is set from the first range.
    r = encode(m, {SignalSetting::physical("Ranged", 77), SignalSetting::physical("Always", 1)});
    ASSERT_TRUE(r.ok) << r.error;
    // Page 2 and Sub 3, the lowest value of 3-5, were not named by the caller; encode filled them
    // in from Ranged. Deep is selected too, but has no start value and stays 0.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{2, 3, 0, 77, 0, 0, 0, 1}));
    // A multiplexor the caller names keeps its value if it selects the signal: 9 is in the second
    // range, so Sub is not set to 3.
    r = encode(m, {SignalSetting::physical("Ranged", 77), SignalSetting::physical("Sub", 9)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data[1], 9);
    // Conflicts are errors.
    r = encode(m, {SignalSetting::physical("A0", 1), SignalSetting::physical("A1", 1)});
    EXPECT_FALSE(r.ok);
    // A0 has already settled Page at 0, so the later signal is the one blamed, and the text says
    // that the 0 came from another signal.
    EXPECT_EQ(r.error, "signal \"A1\" needs multiplexor \"Page\" = 1, which is 0 for another signal given");
    r = encode(m, {SignalSetting::physical("Page", 0), SignalSetting::physical("Deep", 1)});
    // Here the caller set Page directly, so the text gives its value without mentioning another
    // signal.
    EXPECT_EQ(r.error, "signal \"Deep\" needs multiplexor \"Page\" = 2, which is 0");
    r = encode(m, {SignalSetting::physical("Sub", 6), SignalSetting::physical("Ranged", 1)});
    // All accepted ranges are listed, and the one-value range 9-9 is written as plain 9.
    EXPECT_EQ(r.error, "signal \"Ranged\" needs multiplexor \"Sub\" = 3..5, 9, which is 6");
}

// SIG_VALTYPE_ 1 marks a 32-bit float and 2 a 64-bit double; without those lines the same bits
// would be read as integers. G is big-endian, and its start bit 7 is the top bit of byte 0.
const char* const kFloats = R"(
BO_ 48 Floats: 12 X
 SG_ F : 0|32@1- (1,0) [0|0] "" X
 SG_ D : 32|64@1- (1,0) [0|0] "" X
BO_ 49 Scaled: 4 X
 SG_ G : 7|32@0+ (2,1) [0|0] "" X
SIG_VALTYPE_ 48 F : 1;
SIG_VALTYPE_ 48 D : 2;
SIG_VALTYPE_ 49 G : 1;
)";

TEST(DbcFloats, DecodeAndEncodeBitExact)
{
    const Database db = load(kFloats);
    const Message& m = *db.findByName("Floats");
    const float f = 3.14159274f;
    const double d = -2.718281828459045;
    uint8_t data[12];
    std::memcpy(data, &f, 4);  // both little-endian on every host this builds for
    std::memcpy(data + 4, &d, 8);
    Decoded out;
    decodeMessage(m, data, 12, out);
    ASSERT_EQ(out.signals.size(), 2u);
    // Exact comparison is right here: widening a float to double loses nothing, and factor 1 with
    // offset 0 leaves the value as it is.
    EXPECT_EQ(out.signals[0].value, double(f));
    EXPECT_EQ(out.signals[1].value, d);

    const EncodeResult r = encode(m, {SignalSetting::physical("F", double(f)), SignalSetting::physical("D", d)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(std::memcmp(r.data.data(), data, 12), 0);
    // Negative zero and a NaN's payload survive a decode and encode unchanged.
    const uint32_t negativeZero = 0x80000000u;
    std::memcpy(data, &negativeZero, 4);
    const uint64_t nan = 0x7FF8000000000123ull;
    std::memcpy(data + 4, &nan, 8);
    decodeMessage(m, data, 12, out);
    // -0.0 == 0.0 is true, so only the sign bit shows that the zero stayed negative.
    EXPECT_TRUE(std::signbit(out.signals[0].value));
    // F goes back through its physical value, which tests that the scaling keeps the sign of zero.
    // D goes back as raw bits, so the NaN's payload takes no part in arithmetic.
    const EncodeResult back = encode(m, {SignalSetting::physical("F", out.signals[0].value),
                                         SignalSetting::rawValue("D", out.signals[1].bits)});
    EXPECT_EQ(std::memcmp(back.data.data(), data, 12), 0);

    // Big-endian float with factor and offset: 2 * 1.5f + 1 = 4.
    const Message& s = *db.findByName("Scaled");
    // 0x3FC00000 is 1.5f, most significant byte first. Encoding reverses the scaling: (4 - 1) / 2
    // = 1.5.
    const uint8_t be[4] = {0x3F, 0xC0, 0x00, 0x00};
    decodeMessage(s, be, 4, out);
    EXPECT_EQ(out.signals[0].value, 4.0);
    EXPECT_EQ(encode(s, {SignalSetting::physical("G", 4.0)}).data, std::vector<uint8_t>(be, be + 4));
}

// 64 bits that begin in the middle of a byte touch nine bytes, one more than a 64-bit word holds,
// so the ninth byte needs handling of its own in both byte orders.
TEST(DbcDecode, WideSignalsAcrossNineBytes)
{
    const Database db = load("BO_ 64 Wide: 10 X\n SG_ L : 4|64@1+ (1,0) [0|0] \"\" X\n"
                             "BO_ 65 WideBe: 10 X\n SG_ B : 3|64@0+ (1,0) [0|0] \"\" X\n");
    for (const char* name : {"Wide", "WideBe"}) {
        const Message& m = *db.findByName(name);
        const uint64_t v = 0xF123456789ABCDEFull;
        const EncodeResult r = encode(m, {SignalSetting::rawValue(m.signals[0].name, v)});
        ASSERT_TRUE(r.ok) << r.error;
        Decoded d;
        decodeMessage(m, r.data.data(), 10, d);
        ASSERT_EQ(d.signals.size(), 1u);
        EXPECT_EQ(d.signals[0].bits, v) << name;
        // Both ends are inclusive: first byte 0 and last byte 8 make nine bytes.
        EXPECT_EQ(m.signals[0].lastByte - m.signals[0].firstByte, 8) << name;
    }
    // Little-endian from bit 4: the low nibble of byte 0 stays clear, the value's top nibble
    // lands in byte 8's low nibble.
    const EncodeResult r = encode(*db.findByName("Wide"), {SignalSetting::rawValue("L", 0xF123456789ABCDEFull)});
    // The value's lowest nibble, 0xF, goes into the high nibble of byte 0, which gives 0xF0; the
    // next two nibbles make 0xDE, and so on up to 0x0F in byte 8.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x0F, 0}));
}

TEST(DbcDecode, FramesOfAnotherLengthSaySo)
{
    const Database db = load(kScaled);
    const Message& m = *db.findByName("Scaled");
    const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Decoded d;
    // Five bytes are bytes 0 to 4. Motorola has its first 8 bits there but is left out whole
    // rather than decoded from a part.
    decodeMessage(m, data, 5, d);
    EXPECT_TRUE(d.lengthMismatch);
    // Motorola spans bytes 4 and 5, Start byte 6.
    ASSERT_EQ(d.notHeld.size(), 2u);
    EXPECT_EQ(d.notHeld[0]->name, "Motorola");
    EXPECT_EQ(d.signals.size(), 3u);
    EXPECT_EQ(lengthNote(d), "frame of 5 bytes, message \"Scaled\" has 8: 2 signals not decoded (Motorola, Start)");
    decodeMessage(m, data, 12, d);
    EXPECT_TRUE(d.lengthMismatch);
    // d is used again on purpose: the two signals missing from the short frame must be gone from
    // notHeld. The four bytes past the message's eight change no signal, only the note.
    EXPECT_TRUE(d.notHeld.empty());
    EXPECT_EQ(d.signals.size(), 5u);
    EXPECT_EQ(lengthNote(d), "frame of 12 bytes, message \"Scaled\" has 8");
    decodeMessage(m, data, 8, d);
    EXPECT_FALSE(d.lengthMismatch);
    EXPECT_EQ(lengthNote(d), "");
    // No message has the identifier 17. decode then returns false and clears d.message, which
    // still pointed to "Scaled" from the call before.
    EXPECT_FALSE(decode(db, 17, false, data, 8, d));
    EXPECT_EQ(d.message, nullptr);
}

TEST(DbcDecode, LibraryFramesByTheirFlags)
{
    // 2147483939 is 291 with bit 31 set, which is how a DBC file marks an extended identifier.
    // Both messages thus have the number 291, and only the frame's flag tells them apart.
    const Database db = load("BO_ 291 Std: 1 X\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" X\n"
                             "BO_ 2147483939 Ext: 1 X\n SG_ E : 0|8@1+ (2,0) [0|0] \"\" X\n");
    ZORVIK_Frame f{};
    f.id = 291;
    f.length = 1;
    f.data[0] = 7;
    Decoded d;
    ASSERT_TRUE(decode(db, f, d));
    EXPECT_EQ(d.message->name, "Std");
    f.flags = ZORVIK_FLAG_EXTENDED;
    ASSERT_TRUE(decode(db, f, d));
    EXPECT_EQ(d.message->name, "Ext");
    // The data byte is still 7; the factor 2 of the extended message makes it 14.
    EXPECT_EQ(d.signals[0].value, 14);
    // A remote frame carries no data to decode, so it is refused although its identifier matches a
    // message.
    f.flags = ZORVIK_FLAG_EXTENDED | ZORVIK_FLAG_REMOTE;
    EXPECT_FALSE(decode(db, f, d));
    // The identifier is still 291, which would find "Std" if the error flag were ignored.
    f.flags = ZORVIK_FLAG_ERROR;
    EXPECT_FALSE(decode(db, f, d));
    EXPECT_EQ(d.message, nullptr);
}

// In 4 signed bits 0xF is -1 and 0xE is -2. The table writes the first as its unsigned pattern,
// 15, and the second as its signed value, -2, and both must be found.
TEST(DbcDecode, SignedValueTablesMatchEitherWriting)
{
    const Database db = load("BO_ 1 A: 1 X\n SG_ S : 0|4@1- (1,0) [0|0] \"\" X\nVAL_ 1 S 15 \"minus one\" -2 \"minus two\" ;\n");
    const uint8_t minusOne = 0x0F, minusTwo = 0x0E;
    Decoded d;
    decodeMessage(db.messages[0], &minusOne, 1, d);
    ASSERT_NE(d.signals[0].text, nullptr);
    EXPECT_EQ(*d.signals[0].text, "minus one");
    decodeMessage(db.messages[0], &minusTwo, 1, d);
    ASSERT_NE(d.signals[0].text, nullptr);
    EXPECT_EQ(*d.signals[0].text, "minus two");
}

} // namespace
