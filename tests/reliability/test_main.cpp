// Test entry point. Creates no Qt application object: the library makes its own, as for a host
// program that has none.
//
// The library writes its diagnostic files into the directory of the host executable, and only
// when that fails into the per-user data directory (which on Windows no environment variable
// moves). So that a run leaves nothing in the build tree or in the user's profile, the program
// starts a copy of itself from a private temporary directory and passes its exit code on: the
// copy's own directory is then the temporary one, on every platform. The per-user data
// directory is pointed there as well where the platform lets it (XDG_DATA_HOME).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace {

constexpr const char* kStagedVariable = "ZORVIK_RELIABILITY_STAGED";

// The running executable as the system knows it (argv[0] may be relative or a bare name).
QString ownExecutable(const char* argv0)
{
#ifdef _WIN32
    (void)argv0;
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(sizeof buffer / sizeof buffer[0]));
    return n == 0 ? QString() : QFileInfo(QString::fromWCharArray(buffer, int(n))).absoluteFilePath();
#else
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    return self.isEmpty() ? QFileInfo(QString::fromLocal8Bit(argv0)).absoluteFilePath() : self;
#endif
}

// Runs the copy in `dir` with the same arguments; its output goes straight to ours.
int runStagedCopy(const QString& exe, const QTemporaryDir& dir, int argc, char** argv)
{
    const QString copy = dir.filePath(QFileInfo(exe).fileName());
#ifdef _WIN32
    // A copy: the file of a running program (the original, this process) cannot be deleted
    // through another hard link of it.
    if (!QFile::copy(exe, copy))
        return -1;
#else
    // A hard link where the file system allows it (quick, and the system reports the link's own
    // path as the executable's), else a copy; not a symbolic link, which resolves to the original.
    std::error_code linkError;
    std::filesystem::create_hard_link(exe.toStdString(), copy.toStdString(), linkError);
    if (linkError && !QFile::copy(exe, copy))
        return -1;
#endif

    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kStagedVariable), QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
#ifdef _WIN32
    // The library and its runtime stay beside the original program; the copy finds them on PATH.
    const QString original = QDir::toNativeSeparators(QFileInfo(exe).absolutePath());
    const QString path = env.value(QStringLiteral("PATH"));
    env.insert(QStringLiteral("PATH"), path.isEmpty() ? original : original + QLatin1Char(';') + path);
#endif
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setInputChannelMode(QProcess::ForwardedInputChannel);
    child.start(copy, arguments);
    if (!child.waitForStarted(-1)) {
        std::fprintf(stderr, "[reliability] could not start %s: %s\n", qPrintable(copy),
                     qPrintable(child.errorString()));
        return 1;
    }
    child.waitForFinished(-1);
    if (child.exitStatus() != QProcess::NormalExit) {
        std::fprintf(stderr, "[reliability] %s ended abnormally (%d)\n", qPrintable(copy), child.exitCode());
        return 1;
    }
    return child.exitCode();
}

// Windows keeps a program's file in use for a moment after the process has ended (under Wine
// with a busy server, seconds).
void removeSoon(QTemporaryDir& dir)
{
    dir.setAutoRemove(false);
    QDir tree(dir.path());
    for (int attempt = 0; attempt < 1500 && tree.exists(); ++attempt) {
        if (tree.removeRecursively())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "[reliability] could not remove %s\n", qPrintable(dir.path()));
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv(kStagedVariable)) {
        const QString exe = ownExecutable(argv[0]);
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zorvik-reliability-XXXXXX"));
        if (!exe.isEmpty() && dir.isValid()) {
            const int rc = runStagedCopy(exe, dir, argc, argv);
            if (rc >= 0) {
                removeSoon(dir);
                return rc;
            }
        }
        std::fprintf(stderr, "[reliability] could not stage a private copy; diagnostic files go beside %s\n",
                     qPrintable(exe));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
