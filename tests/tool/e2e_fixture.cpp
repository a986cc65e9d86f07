/*
 * Gives the end-to-end tests a scratch directory, input files and the check of a finished run.
 * ToolDir hands its directory to the process runner, so a test's files and the output of its runs
 * share one place. For table rows, Runs starts the tool with the row's arguments and passes the
 * result to expectRun, which compares the exit code and then each expected text.
 */
#include "e2e_fixture.h"

#include "support/eventually.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace e2e {

// dir_ is declared before tool_, so it is already built when its path is read here; swapping the
// two members would break that.
ToolDir::ToolDir() : tool_(QStringLiteral(ZORVIK_TOOL_PATH), dir_.path().toStdString()) {}

// Under Wine the files a finished child had open can stay locked for a moment after its exit code
// is known, so the directory is removed with a few tries.
ToolDir::~ToolDir()
{
    // Stops at the first success, else gives up after 50 pauses, about one second.
    for (int attempt = 0; attempt < 50 && !dir_.remove(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string ToolDir::path(const std::string& name) const
{
    return dir_.filePath(QString::fromStdString(name)).toStdString();
}

bool ToolDir::waitForContent(const std::string& file) const
{
    return testsupport::eventually([&] { return !readFile(file).empty(); }, 20000, testsupport::Sleep{20});
}

std::string ToolDir::write(const std::string& name, const std::string& bytes) const
{
    const std::string file = path(name);
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // a caller gets the path.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

std::string ToolDir::writeLog(const std::string& name, int count, uint64_t periodUs, const char* lastLine) const
{
    const std::string file = path(name);
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < count; ++i) {
        char line[64];
        // With periodUs 1000, i = 3 gives (1600000000.003000); without the zero padding the
        // fraction would read as .3000. The data byte wraps to 00 at i = 256.
        const uint64_t us = 1600000000000000ull + static_cast<uint64_t>(i) * periodUs;
        std::snprintf(line, sizeof line, "(%llu.%06llu) can0 123#%02X\n", static_cast<unsigned long long>(us / 1000000),
                      static_cast<unsigned long long>(us % 1000000), i & 0xFF);
        out << line;
    }
    if (lastLine)
        out << lastLine << "\n";
    return file;
}

std::ostream& operator<<(std::ostream& os, const ToolCase& c)
{
    os << "zorvik";
    for (const std::string& a : c.args)
        os << ' ' << a;
    return os;
}

std::string caseName(const ::testing::TestParamInfo<ToolCase>& info)
{
    return info.param.name;
}

void expectRun(const ToolCase& c, const ToolRun& r)
{
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    for (const Expect& e : c.expects) {
        // Either puts stderr before stdout, which matters to Equals and Begins.
        const std::string text = e.stream == Stream::Out ? r.out : e.stream == Stream::Err ? r.err : r.err + r.out;
        const char* where = e.stream == Stream::Out ? "stdout" : e.stream == Stream::Err ? "stderr" : "the output";
        switch (e.check) {
        case Check::Contains:
            EXPECT_NE(text.find(e.text), std::string::npos) << where << " lacks: " << e.text << "\nin:\n" << text;
            break;
        case Check::Lacks:
            EXPECT_EQ(text.find(e.text), std::string::npos) << where << " has: " << e.text << "\nin:\n" << text;
            break;
        case Check::Equals:
            EXPECT_EQ(text, e.text) << where;
            break;
        case Check::Begins:
            // Output shorter than e.text compares unequal, so it fails too.
            EXPECT_EQ(text.compare(0, e.text.size(), e.text), 0)
                << where << " does not begin with:\n" << e.text << "\nin:\n" << text;
            break;
        }
    }
}

TEST_P(ToolCommand, Runs)
{
    expectRun(GetParam(), run(GetParam().args));
}

} // namespace e2e
