// The built tool run as a user runs it, against the virtual adapter: the fixture of the end-to-end
// tests (a fresh directory for each case, the runs' output in files there) and the table of rows
// that most command cases are: arguments, the exit code, and what each stream holds or lacks.
#pragma once

#include "support/tool_process.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

using testsupport::lines;
using testsupport::readFile;
using testsupport::ToolChild;
using testsupport::ToolRun;
using testsupport::ToolStart;

// A fresh directory for one case and the tool's runs with their output in it.
class ToolDir {
public:
    ToolDir();
    ~ToolDir();

    bool ok() const { return dir_.isValid(); }
    std::string error() const { return dir_.errorString().toStdString(); }
    std::string path(const std::string& name) const;
    std::string dirPath() const { return dir_.path().toStdString(); }

    ToolRun run(const std::vector<std::string>& args, const ToolStart& how = ToolStart()) const
    {
        return tool_.run(args, how);
    }
    std::unique_ptr<ToolChild> start(const std::vector<std::string>& args,
                                     const ToolStart& how = ToolStart()) const
    {
        return tool_.start(args, how);
    }
    ToolRun finish(ToolChild& child) const { return tool_.finish(child); }
    ToolRun finishMeasured(ToolChild& child, uint64_t& peak) const { return tool_.finishMeasured(child, peak); }
    static bool interrupt(ToolChild& child, std::string& why) { return testsupport::ToolProcess::interrupt(child, why); }

    // Waits until the file has some content, so a signal hits a tool that is at work.
    bool waitForContent(const std::string& file) const;
    // Writes a file of the directory (binary: exactly these bytes) and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;
    // A log of count frames, period_us apart.
    std::string writeLog(const std::string& name, int count, uint64_t periodUs, const char* lastLine = nullptr) const;

protected:
    QTemporaryDir dir_;

private:
    testsupport::ToolProcess tool_;
};

class ToolTest : public ::testing::Test, protected ToolDir {
protected:
    void SetUp() override { ASSERT_TRUE(ok()) << error(); }
};

// One run of the tool and what it must give.
enum class Stream { Out, Err, Either };
enum class Check { Contains, Lacks, Equals, Begins };
struct Expect {
    Stream stream;
    Check check;
    std::string text;
};
inline Expect out(std::string text) { return {Stream::Out, Check::Contains, std::move(text)}; }
inline Expect err(std::string text) { return {Stream::Err, Check::Contains, std::move(text)}; }
inline Expect outLacks(std::string text) { return {Stream::Out, Check::Lacks, std::move(text)}; }
inline Expect errLacks(std::string text) { return {Stream::Err, Check::Lacks, std::move(text)}; }
inline Expect outBegins(std::string text) { return {Stream::Out, Check::Begins, std::move(text)}; }
inline Expect noOut() { return {Stream::Out, Check::Equals, ""}; }
inline Expect noErr() { return {Stream::Err, Check::Equals, ""}; }

struct ToolCase {
    const char* name; // the case's name in the test list
    std::vector<std::string> args;
    int exitCode;
    std::vector<Expect> expects;
};
std::ostream& operator<<(std::ostream& os, const ToolCase& c);
std::string caseName(const ::testing::TestParamInfo<ToolCase>& info);

// Checks a finished run against its row.
void expectRun(const ToolCase& c, const ToolRun& r);

// The rows of a family are instantiated with INSTANTIATE_TEST_SUITE_P(Family, ToolCommand,
// ::testing::ValuesIn(rows), e2e::caseName): each row runs once, in a directory of its own.
class ToolCommand : public ::testing::TestWithParam<ToolCase>, protected ToolDir {
protected:
    void SetUp() override { ASSERT_TRUE(ok()) << error(); }
};

} // namespace e2e

#define EXPECT_CONTAINS(haystack, needle) \
    EXPECT_NE((haystack).find(needle), std::string::npos) << "missing: " << (needle) << "\nin:\n" << (haystack)
#define EXPECT_LACKS(haystack, needle) \
    EXPECT_EQ((haystack).find(needle), std::string::npos) << "unexpected: " << (needle) << "\nin:\n" << (haystack)
