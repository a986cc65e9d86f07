// Enumeration against a scripted driver: filtering, the path limit, walk errors, and openSelected.
#include "zorvik.h"

#include "sdk/enumerate.h"

#include "drivers/driver_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using sdk::openPath;
using sdk::openSelected;

namespace {

struct ScriptedDriver {
    std::vector<std::u16string> paths;
    uint32_t walkError = 0;
    std::u16string opened;
    drivers::Driver driver;

    ScriptedDriver()
    {
        driver.name = "scripted";
        driver.listInterfacePaths = [this](const drivers::Guid&, std::vector<std::u16string>* out) {
            *out = paths;
            return walkError;
        };
        driver.openPath = [this](const std::u16string& path, drivers::DeviceHandle* out) {
            opened = path;
            *out = reinterpret_cast<drivers::DeviceHandle>(0x1);
            return true;
        };
        drivers::overrideDriver(&driver);
    }
    ~ScriptedDriver() { drivers::overrideDriver(nullptr); }
};

// A and B carry the same vendor and product ids in different letter case; kOther differs in both
// ids.
const std::u16string kAdapterA = u"\\\\?\\usb#vid_0caa&pid_1250#a1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const std::u16string kAdapterB = u"\\\\?\\USB#VID_0CAA&PID_1250#B2#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
const std::u16string kOther = u"\\\\?\\usb#vid_046d&pid_c52b#x#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

TEST(SdkEnumerate, OnlyAdaptersAnyCaseAreListed)
{
    ScriptedDriver d;
    d.paths = {kOther, kAdapterA, kOther, kAdapterB};
    ZORVIK_Device list[3];
    // The fill pattern makes an entry beyond the two matches recognisable as untouched.
    std::memset(list, 0xA5, sizeof list);
    uint32_t n = 0;
    ASSERT_EQ(ZORVIK_Enumerate(list, 3, &n), ZORVIK_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(list[0].path, "\\\\?\\usb#vid_0caa&pid_1250#a1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_STREQ(list[1].path, "\\\\?\\USB#VID_0CAA&PID_1250#B2#{A5DCBF10-6530-11D2-901F-00C04FB951ED}");
    EXPECT_EQ(list[1].vendorId, 0x0CAA);
    EXPECT_EQ(list[1].productId, 0x1250);
    EXPECT_EQ(static_cast<unsigned char>(list[2].path[0]), 0xA5); // not written
}

TEST(SdkEnumerate, PathLongerThan1023BytesStopsTheWalk)
{
    ScriptedDriver d;
    // 68 ASCII units plus 532 two-byte characters give 600 units but 1132 bytes, so a limit
    // counted in UTF-16 units would let this path through.
    std::u16string longPath = kAdapterB + u"#";
    // Non-ASCII characters take more bytes in UTF-8 than in UTF-16 units.
    while (longPath.size() < 600)
        longPath += u'\u00e9';
    // The good path after the long one must not be counted, which shows that the walk stops
    // instead of skipping.
    d.paths = {kAdapterA, longPath, kAdapterB};
    ZORVIK_Device list[3]{};
    uint32_t n = 0;
    EXPECT_EQ(ZORVIK_Enumerate(list, 3, &n), ZORVIK_ERR_IO);
    EXPECT_EQ(n, 1u); // what was found before stays
    EXPECT_NE(list[0].path[0], 0);
    EXPECT_EQ(list[1].path[0], 0);

    // Exactly 1023 bytes fits, zero-terminated.
    std::u16string fits = kAdapterA;
    // Pads the 67 ASCII units with 956 more, one byte each in UTF-8.
    fits.resize(1023, u'x');
    d.paths = {fits};
    ASSERT_EQ(ZORVIK_Enumerate(list, 1, &n), ZORVIK_OK);
    EXPECT_EQ(std::strlen(list[0].path), 1023u);
}

TEST(SdkEnumerate, WalkErrorsAreIoErrorsAndCountStillReported)
{
    ScriptedDriver d;
    d.paths = {kAdapterA};
    // One path is delivered and then the walk fails, so the count is 1 despite the error.
    d.walkError = 31;
    uint32_t n = 0;
    EXPECT_EQ(ZORVIK_Enumerate(nullptr, 0, &n), ZORVIK_ERR_IO);
    EXPECT_EQ(n, 1u);
    d.paths.clear();
    d.walkError = 5; // the set itself could not be obtained
    EXPECT_EQ(ZORVIK_Enumerate(nullptr, 0, &n), ZORVIK_ERR_IO);
    EXPECT_EQ(n, 0u);
    // The open counts adapters the same way and reports that failure.
    ZORVIK_Config c{};
    c.structSize = sizeof c;
    c.nominalTiming = ZORVIK_BitTiming{500000, 6, 13, 2, 1};
    // Starts nonzero so that the failed open is seen to clear it.
    ZORVIK_Handle h = 9;
    EXPECT_EQ(ZORVIK_Open(nullptr, &c, &h), ZORVIK_ERR_IO);
    EXPECT_EQ(h, 0u);
}

TEST(SdkEnumerate, EmbeddedZeroEndsThePath)
{
    ScriptedDriver d;
    std::u16string withZero = kAdapterA;
    // Appended as a character because a zero inside the literal would end it for the += below.
    withZero.push_back(u'\0');
    withZero += u"garbage";
    d.paths = {withZero};
    ZORVIK_Device list[1]{};
    uint32_t n = 0;
    ASSERT_EQ(ZORVIK_Enumerate(list, 1, &n), ZORVIK_OK);
    EXPECT_STREQ(list[0].path, "\\\\?\\usb#vid_0caa&pid_1250#a1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
}

TEST(SdkOpenSelected, OpensExactlyTheSelectedPath)
{
    ScriptedDriver d;
    drivers::DeviceHandle handle = nullptr;
    openPath = nullptr;
    EXPECT_FALSE(openSelected(drivers::kUsbDeviceInterfaceGuid, &handle));
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(d.opened.empty());

    const std::u16string selected = kAdapterB;
    openPath = selected.c_str();
    EXPECT_TRUE(openSelected(drivers::Guid{}, &handle)); // the class is ignored
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(d.opened, kAdapterB);
    openPath = nullptr;
}

} // namespace
