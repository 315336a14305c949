// The header and MD5 signature check of a firmware image: Intel HEX text
// with "# TAG: value" comment lines, signed by a "# SIGNATURE: <md5>" line.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QFileDevice>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>

struct FirmwareImageInfo {
    QString fw_name;
    QString fw_version;
    QString fw_tag;
    QString fw_build;
    QString fw_date;
    QString fw_signature;
};

// Called for every header entry (tag trimmed, value as is), in file order,
// before its value is stored.
using HeaderEntryHandler = std::function<void(const QString& tag, const QString& value)>;

struct FirmwareCheck {
    int result = -1; // 0 intact, -1 otherwise
    FirmwareImageInfo info;
    QString digest;       // 32 lowercase hex digits
    QStringList logLines; // what goes to the log pane, in order
};

// Reads the image at `path` once, in blocks, holding no more of a line than a
// header entry needs; `onEntry` may be empty.
FirmwareCheck checkFirmwareFile(const QString& path, const HeaderEntryHandler& onEntry);

// The trace text for one header entry.
QString headerTrace(const QString& tag, const QString& value);

// The pieces of the check that make_signed_image signs with, so that a
// signed image and its check can never disagree on the bytes hashed.
namespace firmware_image {

// The longest trimmed line that readTrimmedLines hands over whole.
constexpr int kMaxWholeLineBytes = 1 << 30;

// Receives a file's lines, each trimmed at its end, as runs of bytes.
class TrimmedLineSink {
public:
    virtual ~TrimmedLineSink() = default;
    // The next bytes of the current line; never empty.
    virtual void lineBytes(const char* data, std::size_t size) = 0;
    // The current line is complete. Comes for empty lines too.
    virtual void lineEnd() = 0;
    // A whole line at once (possibly empty), in place of lineBytes and
    // lineEnd: the common case of a line that lies within one read block,
    // which a sink may take by a shorter way.
    virtual void wholeLine(const char* data, std::size_t size)
    {
        if (size != 0)
            lineBytes(data, size);
        lineEnd();
    }

protected:
    TrimmedLineSink() = default;
    TrimmedLineSink(const TrimmedLineSink&) = default;
    TrimmedLineSink& operator=(const TrimmedLineSink&) = default;
};

// Reads `file` from its position to its end and hands each line to `sink`,
// trimmed at its end, with memory bounded whatever the length of a line: a
// run of blanks, tabs and carriage returns longer than 64 KiB inside a line is
// read again from the file, which must then be seekable. Returns false when a
// read (or that seek) failed before the end of the file; the line being read
// then gets no lineEnd().
bool streamTrimmedLines(QFileDevice& file, TrimmedLineSink& sink);

using LineHandler = std::function<void(const QByteArray& trimmedLine)>;

// Passes each line of `file`, trimmed at its end, whole to `onLine`. Returns
// false when a read failed before the end of the file, or when a line was
// longer than kMaxWholeLineBytes; neither that line nor any later one is
// passed on.
bool readTrimmedLines(QFileDevice& file, const LineHandler& onLine);

// Removes line feeds, carriage returns, blanks and tabs from the end.
void trimLineEnd(QByteArray& line);

bool isSignatureLine(const QByteArray& trimmedLine);

// The MD5 of the trimmed lines, signature lines left out. A line comes either
// whole (addLine) or in runs of bytes ended by endLine(), never mixed.
class ImageDigest {
public:
    void addLine(const QByteArray& trimmedLine);
    void addLineBytes(const char* data, std::size_t size);
    void endLine();
    // A whole line that does not begin with '#', so is hashed as it is; in
    // place of addLineBytes and endLine.
    void addPlainLine(const char* data, std::size_t size) { hash(data, size); }
    QString hex() const;

private:
    enum class Line { Undecided, Hashed, Signature };

    void hash(const char* data, std::size_t size)
    {
        // Qt takes an int count; pieces come from one read block or one
        // QByteArray, yet a larger one must not wrap.
        constexpr std::size_t kMaxPiece = 1u << 30;
        for (; size > kMaxPiece; data += kMaxPiece, size -= kMaxPiece)
            hash_.addData(data, static_cast<int>(kMaxPiece));
        hash_.addData(data, static_cast<int>(size));
    }

    QCryptographicHash hash_{QCryptographicHash::Md5};
    Line line_ = Line::Undecided;
    int signatureBytes_ = 0; // how many of the line's first bytes match "# SIGNATURE"
};

} // namespace firmware_image
