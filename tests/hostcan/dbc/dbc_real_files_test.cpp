// The real-world databases of ../shared/dbc: each loads with the counts its text declares, every
// signal of every message survives decode -> encode bit for bit, and a few frames per file decode
// to values worked out by hand from the file's text.
#include <hostcan/dbc.h>
#include <hostcan/dbc_codec.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace hostcan::dbc;

namespace {

const char* const kFiles[] = {"tesla_model3_vehicle.dbc", "fca_giorgio.dbc", "vw_mqbevo.dbc",
                              "hyundai_2015_ccan.dbc", "acura_ilx_2016_nidec.dbc", "ESR.dbc",
                              "comma_body.dbc"};

std::string pathOf(const std::string& file) { return std::string(ZORVIK_DBC_DIR) + "/" + file; }

bool readText(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

#define SKIP_WITHOUT_FILES()                                                                      \
    do {                                                                                          \
        std::string probe;                                                                        \
        if (!readText(pathOf(kFiles[0]), probe))                                                  \
            GTEST_SKIP() << "the real-world DBC files are not in " << ZORVIK_DBC_DIR              \
                         << " (set ZORVIK_DBC_DIR to the folder holding them)";                   \
    } while (0)

// Messages and signals as the text declares them, counted line by line: "BO_ " at a line's
// start, "SG_ " after leading white space.
void countDeclared(const std::string& text, size_t& messages, size_t& signals)
{
    messages = signals = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("BO_ ", 0) == 0)
            ++messages;
        const size_t first = line.find_first_not_of(" \t");
        if (first != 0 && first != std::string::npos && line.compare(first, 4, "SG_ ") == 0)
            ++signals;
    }
}

class RealFile : public ::testing::TestWithParam<const char*> {};

TEST_P(RealFile, LoadsWithTheDeclaredCounts)
{
    SKIP_WITHOUT_FILES();
    std::string text;
    ASSERT_TRUE(readText(pathOf(GetParam()), text));
    size_t messages = 0, signals = 0;
    countDeclared(text, messages, signals);
    ASSERT_GT(messages, 0u);

    Database db;
    const std::string error = load(pathOf(GetParam()), db);
    ASSERT_EQ(error, "");
    size_t loadedSignals = 0;
    for (const Message& m : db.messages)
        loadedSignals += m.signals.size();
    EXPECT_EQ(db.messages.size(), messages);
    EXPECT_EQ(loadedSignals, signals);
    for (const Message& m : db.messages)
        EXPECT_EQ(db.find(m.id, m.extended), &m) << m.name;
}

TEST_P(RealFile, EverySignalRoundTripsBitForBit)
{
    SKIP_WITHOUT_FILES();
    Database db;
    ASSERT_EQ(load(pathOf(GetParam()), db), "");
    std::mt19937_64 rng(0x5eed ^ std::hash<std::string>()(GetParam()));
    Decoded first, second;
    size_t checked = 0;
    for (const Message& m : db.messages) {
        for (int trial = 0; trial < 64; ++trial) {
            std::vector<uint8_t> frame(size_t(m.length));
            for (auto& b : frame)
                b = uint8_t(rng());
            decodeMessage(m, frame.data(), m.length, first);
            std::vector<SignalSetting> settings;
            std::vector<uint8_t> covered(frame.size(), 0);
            for (const DecodedSignal& d : first.signals) {
                const Signal& s = *d.signal;
                // A double holds integers of up to 53 bits exactly; wider ones go raw.
                if (s.valueType == ValueType::Integer && s.length <= 52)
                    settings.push_back(SignalSetting::physical(s.name, d.value));
                else
                    settings.push_back(SignalSetting::rawValue(s.name, s.isSigned ? uint64_t(d.raw) : d.bits));
                for (size_t bit = 0; bit < frame.size() * 8; ++bit)
                    if (bit / 64 < s.coverage.size() && (s.coverage[bit / 64] >> (bit % 64) & 1))
                        covered[bit / 8] |= uint8_t(1u << (bit % 8));
            }
            const EncodeResult r = encode(m, settings);
            ASSERT_TRUE(r.ok) << m.name << ": " << r.error;
            ASSERT_EQ(r.data.size(), frame.size());
            for (size_t i = 0; i < frame.size(); ++i)
                ASSERT_EQ((frame[i] ^ r.data[i]) & covered[i], 0)
                    << m.name << " byte " << i << " trial " << trial;
            decodeMessage(m, r.data.data(), m.length, second);
            ASSERT_EQ(second.signals.size(), first.signals.size()) << m.name;
            for (size_t i = 0; i < first.signals.size(); ++i) {
                ASSERT_EQ(second.signals[i].signal, first.signals[i].signal);
                ASSERT_EQ(second.signals[i].bits, first.signals[i].bits) << m.name << "." << first.signals[i].signal->name;
            }
            checked += first.signals.size();
        }
    }
    EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(SharedDbc, RealFile, ::testing::ValuesIn(kFiles),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

struct Expect {
    const char* signal;
    double value;
    const char* text;  // value-table label, or nullptr for none
};

struct HandFrame {
    const char* file;
    uint32_t id;
    bool extended;
    std::vector<uint8_t> data;
    std::vector<Expect> expected;
    std::vector<const char*> absent;  // behind a multiplexor that does not select them
};

// Values worked out from the files' SG_ lines, bit by bit (see each case).
const std::vector<HandFrame>& handFrames()
{
    static const std::vector<HandFrame> frames = {
        // 769 VEHICLE_STATE2, big-endian 28-bit fields: SET_ME_0F18510 7|28@0+ takes bytes 0..2
        // and the high nibble of byte 3; SET_ME_25A0000 27|28@0+ the low nibble of byte 3 and
        // bytes 4..6. 0x0F18510 = 0F 18 51 0-, 0x25A0000 = -2 5A 00 00.
        {"acura_ilx_2016_nidec.dbc", 769, false, {0x0F, 0x18, 0x51, 0x02, 0x5A, 0x00, 0x00, 0x00},
         {{"SET_ME_0F18510", 0x0F18510, nullptr}, {"SET_ME_25A0000", 0x25A0000, nullptr}}, {}},
        // 768 VEHICLE_STATE: SET_ME_XF9 7|8@0+ byte 0, VEHICLE_SPEED 15|8@0+ byte 1.
        {"acura_ilx_2016_nidec.dbc", 768, false, {0xF9, 0x64, 0, 0, 0, 0, 0, 0},
         {{"SET_ME_XF9", 0xF9, nullptr}, {"VEHICLE_SPEED", 100, nullptr}}, {}},
        // 962 VCLEFT_switchStatus, switch VCLEFT_switchStatusIndex M 0|2@1+ = 1 (byte 0 = 0x01):
        // VCLEFT_swcLeftScrollTicks m1 16|6@1- is byte 2's low six bits 0x3E = -2,
        // VCLEFT_swcRightScrollTicks m1 24|6@1- byte 3's 0x05 = 5.
        {"tesla_model3_vehicle.dbc", 962, false, {0x01, 0x00, 0x3E, 0x05, 0, 0, 0, 0},
         {{"VCLEFT_switchStatusIndex", 1, "VCLEFT_SWITCH_STATUS_INDEX_1"},
          {"VCLEFT_swcLeftScrollTicks", -2, nullptr},
          {"VCLEFT_swcRightScrollTicks", 5, nullptr}},
         {"VCLEFT_rightMirrorTilt", "VCLEFT_frontSeatTrackBack"}},
        // The same message with the switch at 0 (byte 0 = 0x60): VCLEFT_rightMirrorTilt m0 5|3@1+
        // is byte 0's bits 5..7 = 3 "MIRROR_TILT_RIGHT"; VCLEFT_frontSeatTrackBack m0 8|2@1+ is
        // byte 1's low bits = 2 "SWITCH_ON".
        {"tesla_model3_vehicle.dbc", 962, false, {0x60, 0x02, 0, 0, 0, 0, 0, 0},
         {{"VCLEFT_switchStatusIndex", 0, "VCLEFT_SWITCH_STATUS_INDEX_0"},
          {"VCLEFT_rightMirrorTilt", 3, "MIRROR_TILT_RIGHT"},
          {"VCLEFT_frontSeatTrackBack", 2, "SWITCH_ON"}},
         {"VCLEFT_swcLeftScrollTicks"}},
        // 1046 NEW_MSG_416, big-endian multiplexing: MUX M 1|2@0+ is byte 0's low two bits = 2;
        // UNKNOWN_M2_1 m2 15|8@0+ is byte 1, UNKNOWN_M2_7 m2 63|8@0+ byte 7.
        {"fca_giorgio.dbc", 1046, false, {0x02, 0xAB, 0, 0, 0, 0, 0, 0x42},
         {{"MUX", 2, nullptr}, {"UNKNOWN_M2_1", 0xAB, nullptr}, {"UNKNOWN_M2_7", 0x42, nullptr}},
         {"UNKNOWN_M0_1", "UNKNOWN_M1_1"}},
        // 222 EPS_1 (6 bytes), big-endian with offsets: STEERING_ANGLE 5|14@0+ (0.1,-716.8) is
        // byte 0's low six bits and byte 1: 0x1C 0x64 = 0x1C64 = 7268; STEERING_RATE 19|12@0+
        // (0.5,-1000) byte 2's low nibble and byte 3: 0x7D0 = 2000 -> 0; UNKNOWN_2 23|1 byte 2's
        // top bit; COUNTER 35|4@0+ byte 4's low nibble; CHECKSUM 47|8@0+ byte 5.
        {"fca_giorgio.dbc", 222, false, {0x1C, 0x64, 0x87, 0xD0, 0x0A, 0x5C},
         {{"STEERING_ANGLE", 7268 * 0.1 + -716.8, nullptr}, {"STEERING_RATE", 2000 * 0.5 + -1000, nullptr},
          {"UNKNOWN_1", 0, nullptr}, {"UNKNOWN_2", 1, nullptr}, {"COUNTER", 10, nullptr}, {"CHECKSUM", 0x5C, nullptr}},
         {}},
        // 387 CAMERA_NEW_3_HF, a 64-byte FD message: NEW_SIGNAL_1 28|12@1+ is byte 3's high
        // nibble (0xA) and byte 4 (0x5B) = 0x5BA = 1466; byte 63 belongs to no signal.
        {"vw_mqbevo.dbc", 387, false,
         [] {
             std::vector<uint8_t> d(64, 0);
             d[3] = 0xA0;
             d[4] = 0x5B;
             d[63] = 0xFF;
             return d;
         }(),
         {{"NEW_SIGNAL_1", 1466, nullptr}}, {}},
        // 252 ESP_NEW_1 (48 bytes): WHEEL_SPEED_FR 112|16@1+ (0.0075,0) is bytes 14..15, little
        // endian: 0x1234 = 4660 -> 34.95.
        {"vw_mqbevo.dbc", 252, false,
         [] {
             std::vector<uint8_t> d(48, 0);
             d[14] = 0x34;
             d[15] = 0x12;
             return d;
         }(),
         {{"WHEEL_SPEED_FR", 4660 * 0.0075, nullptr}}, {}},
        // 2549088277 KN_Airbag_01 carries bit 31: extended id 0x17F00015. Airbag_01_Nachlauftyp
        // 4|4@1+ is byte 0's high nibble; AB_KD_Fehler 63|1@1+ byte 7's top bit.
        {"vw_mqbevo.dbc", 0x17F00015, true, {0x91, 0, 0, 0, 0, 0, 0, 0x80},
         {{"Airbag_01_KompSchutz", 1, nullptr}, {"Airbag_01_Nachlauftyp", 9, nullptr}, {"AB_KD_Fehler", 1, nullptr}},
         {}},
        // Signed little-endian: SAS_Angle 0|16@1- (0.1,0.0) is bytes 0..1, 0xFF38 = -200 -> -20.
        {"hyundai_2015_ccan.dbc", 688, false, {0x38, 0xFF, 0, 0, 0}, {{"SAS_Angle", -20.0, nullptr}}, {}},
        // 1353 BAT11: BAT_SNSR_I 0|16@1+ (0.01,-327.0) bytes 0..1 = 0x7FBC = 32700;
        // BAT_SNSR_V 24|14@1+ (0.0010,6.0) byte 3 and byte 4's low six bits = 0x3E8 = 1000;
        // BAT_SNSR_Temp 38|9@1- (0.5,-40.0) byte 4's top two bits (01) and byte 5's low seven
        // (0x7F): 0x1FD = -3 -> -41.5; BAT_SNSR_State 47|1 byte 5's top bit.
        {"hyundai_2015_ccan.dbc", 1353, false, {0xBC, 0x7F, 0, 0xE8, 0x43, 0x7F, 0, 0},
         {{"BAT_SNSR_I", 32700 * 0.01 + -327.0, nullptr}, {"BAT_SNSR_V", 1000 * 0.0010 + 6.0, nullptr},
          {"BAT_SNSR_Temp", -3 * 0.5 + -40.0, nullptr}, {"BAT_SNSR_State", 0, nullptr}}, {}},
        // 1280 Target1, signed big-endian: CAN_TX_TRACK_RANGE_RATE 53|14@0- (0.01,0) is byte 6's
        // low six bits and byte 7: 0x3F6A = -150 -> -1.5; CAN_TX_TRACK_RANGE 18|11@0+ (0.1,0)
        // byte 2's low three bits and byte 3: 0x4D2 = 1234 -> 123.4.
        {"ESR.dbc", 1280, false, {0, 0, 0x04, 0xD2, 0, 0, 0x3F, 0x6A},
         {{"CAN_TX_TRACK_RANGE_RATE", -150 * 0.01, nullptr}, {"CAN_TX_TRACK_RANGE", 1234 * 0.1, nullptr}}, {}},
        // 1248 ESR_Status: CAN_TX_SCAN_INDEX 31|16@0+ bytes 3..4 = 0x1234; CAN_TX_YAW_RATE_CALC
        // 47|12@0- (0.0625,0) byte 5 and byte 6's high nibble: 0xFF0 = -16 -> -1;
        // CAN_TX_VEHICLE_SPEED_CALC 50|11@0+ (0.0625,0) byte 6's low three bits and byte 7:
        // 0x400 = 1024 -> 64; CAN_TX_ROLLING_COUNT_1 6|2@1+ byte 0's top two bits = 2.
        {"ESR.dbc", 1248, false, {0x80, 0, 0, 0x12, 0x34, 0xFF, 0x04, 0x00},
         {{"CAN_TX_SCAN_INDEX", 0x1234, nullptr}, {"CAN_TX_YAW_RATE_CALC", -16 * 0.0625, nullptr},
          {"CAN_TX_VEHICLE_SPEED_CALC", 1024 * 0.0625, nullptr}, {"CAN_TX_ROLLING_COUNT_1", 2, nullptr}}, {}},
        // 515 BODY_DATA: MCU_TEMP 7|8@0+ (0.1,0) byte 0 = 250 -> 25; BATT_VOLTAGE 15|16@0+ (0.01,0)
        // bytes 1..2 = 0x0A28 = 2600 -> 26; byte 3 = 0xC9: BATT_PERCENTAGE 31|7@0+ its top seven
        // bits = 100, CHARGER_CONNECTED 24|1@0+ its bit 0 = 1.
        {"comma_body.dbc", 515, false, {0xFA, 0x0A, 0x28, 0xC9},
         {{"MCU_TEMP", 250 * 0.1, nullptr}, {"BATT_VOLTAGE", 2600 * 0.01, nullptr},
          {"BATT_PERCENTAGE", 100, nullptr}, {"CHARGER_CONNECTED", 1, nullptr}}, {}},
        // 513 MOTORS_DATA: SPEED_L 7|16@0- bytes 0..1 big-endian 0xFF9C = -100.
        {"comma_body.dbc", 513, false, {0xFF, 0x9C, 0, 0, 0, 0, 0, 0}, {{"SPEED_L", -100, nullptr}}, {}},
    };
    return frames;
}

TEST(RealFileDecode, HandCheckedFrames)
{
    SKIP_WITHOUT_FILES();
    for (const HandFrame& f : handFrames()) {
        SCOPED_TRACE(std::string(f.file) + " id " + std::to_string(f.id));
        Database db;
        ASSERT_EQ(load(pathOf(f.file), db), "");
        Decoded d;
        ASSERT_TRUE(decode(db, f.id, f.extended, f.data.data(), int(f.data.size()), d));
        EXPECT_FALSE(d.lengthMismatch);
        for (const Expect& e : f.expected) {
            const DecodedSignal* got = nullptr;
            for (const DecodedSignal& s : d.signals)
                if (s.signal->name == e.signal)
                    got = &s;
            ASSERT_NE(got, nullptr) << e.signal;
            EXPECT_DOUBLE_EQ(got->value, e.value) << e.signal;
            if (e.text) {
                ASSERT_NE(got->text, nullptr) << e.signal;
                EXPECT_EQ(*got->text, e.text);
            } else {
                EXPECT_EQ(got->text, nullptr) << e.signal;
            }
        }
        for (const char* name : f.absent)
            for (const DecodedSignal& s : d.signals)
                EXPECT_NE(s.signal->name, name);
    }
}

TEST(RealFileDecode, FdMessagesAndShortFrames)
{
    SKIP_WITHOUT_FILES();
    Database db;
    ASSERT_EQ(load(pathOf("vw_mqbevo.dbc"), db), "");
    const Message* camera = db.find(387, false);
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(camera->fd);
    EXPECT_EQ(camera->length, 64);
    EXPECT_FALSE(db.find(391, false)->fd);

    // 333 ACC_NEW_1 (32 bytes) in an 8-byte frame: NEW_SIGNAL_3 248|8 lies in byte 31.
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Decoded d;
    ASSERT_TRUE(decode(db, 333, false, eight, 8, d));
    EXPECT_TRUE(d.lengthMismatch);
    bool cut = false;
    for (const Signal* s : d.notHeld)
        cut = cut || s->name == "NEW_SIGNAL_3";
    EXPECT_TRUE(cut);
    for (const DecodedSignal& s : d.signals)
        EXPECT_LE(s.signal->lastByte, 7);
    EXPECT_NE(lengthNote(d).find("frame of 8 bytes, message \"ACC_NEW_1\" has 32"), std::string::npos) << lengthNote(d);
}

} // namespace
