// Opening the diagnostic files without following what is put in their place.
//
// The files live in the host application's directory, which other accounts or programs may be
// able to write. Whatever stands at one of our names and is not a plain file of its own (a
// symbolic link, a directory, a FIFO, a device, a file with other hard links) is refused, and
// its target is neither opened for writing nor truncated nor replaced; the caller then moves on
// to its next candidate path. So is a file another user owns (root's process included: a file
// made writable for everyone in the program's folder is not appended to), and nothing is
// opened or created in a folder that is no place for this process's files
// (DiagnosticPaths::refusalOfFolder: a system folder, another user's folder).
#pragma once

#include <QByteArray>
#include <QString>

namespace usbdev::diagnostics {

class DiagFile {
public:
    enum class Mode {
        Append,    // created when missing; every write goes to the end
        Truncate,  // created when missing; emptied once it has been checked
        Read,      // must exist
    };

    DiagFile() = default;
    ~DiagFile();
    DiagFile(const DiagFile&) = delete;
    DiagFile& operator=(const DiagFile&) = delete;

    // Opens `path` and checks what was opened. On failure the reason is in errorString() and
    // refused() tells whether something other than a plain file was found at the name.
    bool open(const QString& path, Mode mode);
    bool isOpen() const;
    void close();

    // Writes every byte (at the end in Append mode). False on any error.
    bool writeAll(const QByteArray& bytes);
    // Empties the file; the next write starts at offset 0.
    bool truncate();
    // Current size; -1 on error.
    qint64 size();
    // Up to `length` bytes from `offset`; empty on error or at the end.
    QByteArray readAt(qint64 offset, qint64 length);

    QString errorString() const { return error; }
    bool refused() const { return refusedKind; }

    // Replaces `path` as a whole by `bytes`: a new temporary file beside it is written and then
    // renamed over the name, so a reader sees the old file or the new one, never a mix. Refused
    // like open() when the name holds anything but a plain file; the temporary file is always
    // created afresh (never reused or followed) and removed again on any failure.
    static bool replace(const QString& path, const QByteArray& bytes, QString* errorText,
                        bool* refusedName = nullptr);

    // Logs (warning) why a path was refused, once per path and process; later refusals of the
    // same path are silent, so a planted link costs one line, not one per report.
    static void warnRefusedOnce(const QString& tag, const QString& path, const QString& reason);

private:
    bool fail(const QString& text, bool refused = false);

#ifdef Q_OS_WIN
    void* handle = nullptr;  // HANDLE
#else
    int fd = -1;
#endif
    Mode openMode = Mode::Append;
    QString error;
    bool refusedKind = false;
};

} // namespace usbdev::diagnostics
