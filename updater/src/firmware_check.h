// The header and MD5 signature check of a firmware image: Intel HEX text
// with "# TAG: value" comment lines, signed by a "# SIGNATURE: <md5>" line.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QFileDevice>
#include <QString>
#include <QStringList>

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

// Reads the image at `path` one line at a time; `onEntry` may be empty.
FirmwareCheck checkFirmwareFile(const QString& path, const HeaderEntryHandler& onEntry);

// The trace text for one header entry.
QString headerTrace(const QString& tag, const QString& value);

// The pieces of the check that make_signed_image signs with, so that a
// signed image and its check can never disagree on the bytes hashed.
namespace firmware_image {

using LineHandler = std::function<void(const QByteArray& trimmedLine)>;

// Passes each line of `file`, trimmed at its end, to `onLine`. Returns false
// when a read failed before the end of the file.
bool readTrimmedLines(QFileDevice& file, const LineHandler& onLine);

// Removes line feeds, carriage returns, blanks and tabs from the end.
void trimLineEnd(QByteArray& line);

bool isSignatureLine(const QByteArray& trimmedLine);

// Splits a "# TAG: value" line; false when the line is no header entry.
bool parseHeaderEntry(const QByteArray& trimmedLine, QString* tag, QString* value);

// The MD5 of the trimmed lines, signature lines left out.
class ImageDigest {
public:
    void addLine(const QByteArray& trimmedLine);
    QString hex() const;

private:
    QCryptographicHash hash_{QCryptographicHash::Md5};
};

} // namespace firmware_image
