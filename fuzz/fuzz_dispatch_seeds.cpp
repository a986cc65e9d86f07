// Writes the seed corpus of fuzz_dispatch: every kind of packet the adapter sends, on every entry
// point, and a mixed stream with garbage between packets. Usage: fuzz_dispatch_seeds <dir>.
#include "dispatch_invariants.h"

#include <QDir>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(dir))
        return 1;
    int n = 0;
    for (const QByteArray& input : dispatchfuzz::seedInputs()) {
        QFile f(QStringLiteral("%1/seed-%2").arg(dir).arg(n++, 3, 10, QLatin1Char('0')));
        if (!f.open(QIODevice::WriteOnly) || f.write(input) != input.size())
            return 1;
    }
    std::printf("%d seeds written to %s\n", n, argv[1]);
    return 0;
}
