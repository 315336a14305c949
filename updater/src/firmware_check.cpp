#include "firmware_check.h"

#include <QFile>

#include <array>
#include <cstddef>

namespace firmware_image {

namespace {

// Header values end at a NUL byte even though the whole line is hashed.
QString latin1UpToNul(const QByteArray& bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul));
}

} // namespace

bool readTrimmedLines(QFileDevice& file, const LineHandler& onLine)
{
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        // A failed read leaves atEnd() false, so the loop must end here.
        if (line.isEmpty() || file.error() != QFileDevice::NoError)
            return false;
        trimLineEnd(line);
        onLine(line);
    }
    return true;
}

void trimLineEnd(QByteArray& line)
{
    int size = line.size();
    while (size > 0) {
        const char last = line.at(size - 1);
        if (last != '\n' && last != '\r' && last != ' ' && last != '\t')
            break;
        --size;
    }
    line.truncate(size);
}

bool isSignatureLine(const QByteArray& trimmedLine)
{
    return trimmedLine.startsWith("# SIGNATURE");
}

bool parseHeaderEntry(const QByteArray& trimmedLine, QString* tag, QString* value)
{
    if (!trimmedLine.startsWith("# "))
        return false;
    const int colon = trimmedLine.indexOf(": ");
    if (colon < 3)
        return false;
    *tag = latin1UpToNul(trimmedLine.mid(2, colon - 2)).trimmed();
    *value = latin1UpToNul(trimmedLine.mid(colon + 2));
    return true;
}

void ImageDigest::addLine(const QByteArray& trimmedLine)
{
    if (!isSignatureLine(trimmedLine))
        hash_.addData(trimmedLine);
}

QString ImageDigest::hex() const
{
    return QString::fromLatin1(hash_.result().toHex());
}

} // namespace firmware_image

namespace {

enum HeaderTag : std::size_t {
    Signature,
    FirmwareName,
    VersionMajor,
    VersionMinor,
    VersionBuild,
    VersionSuffix,
    VersionDay,
    VersionMonth,
    VersionYear,
    BuildString,
    AppFlags, // accepted, not shown
    TagCount
};

const std::array<QLatin1String, TagCount> kTagNames = {
    QLatin1String("SIGNATURE"),     QLatin1String("FIRMWARE_NAME"), QLatin1String("VERSION_MAJOR"),
    QLatin1String("VERSION_MINOR"), QLatin1String("VERSION_BUILD"), QLatin1String("VERSION_SUFFIX"),
    QLatin1String("VERSION_DAY"),   QLatin1String("VERSION_MONTH"), QLatin1String("VERSION_YEAR"),
    QLatin1String("BUILD_STRING"),  QLatin1String("APP_FLAGS"),
};

using HeaderTexts = std::array<QString, TagCount>;

void storeEntry(HeaderTexts& texts, const QString& tag, const QString& value)
{
    for (std::size_t i = 0; i < TagCount; ++i) {
        if (tag == kTagNames[i]) {
            texts[i] = value;
            return;
        }
    }
}

QString twoDigits(const QString& number)
{
    return (QStringLiteral("00") + number).right(2);
}

FirmwareImageInfo displayStrings(const HeaderTexts& t)
{
    const QString day = twoDigits(t[VersionDay]);
    const QString month = twoDigits(t[VersionMonth]);
    const QChar dot('.');
    const QChar under('_');
    FirmwareImageInfo info;
    info.fw_name = t[FirmwareName];
    info.fw_version =
        t[VersionMajor] + dot + t[VersionMinor] + dot + t[VersionBuild] + QChar(' ') + t[VersionSuffix];
    info.fw_tag = QStringLiteral("FIRMWARE_V") + t[VersionMajor] + under + t[VersionMinor] + under +
                  t[VersionBuild] + under + t[VersionYear] + under + month + under + day;
    info.fw_build = t[BuildString];
    info.fw_date = day + dot + month + dot + t[VersionYear];
    info.fw_signature = t[Signature];
    return info;
}

} // namespace

FirmwareCheck checkFirmwareFile(const QString& path, const HeaderEntryHandler& onEntry)
{
    FirmwareCheck check;
    HeaderTexts texts;
    firmware_image::ImageDigest digest;
    bool anyLine = false;

    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        firmware_image::readTrimmedLines(file, [&](const QByteArray& line) {
            anyLine = true;
            digest.addLine(line);
            QString tag;
            QString value;
            if (firmware_image::parseHeaderEntry(line, &tag, &value)) {
                if (onEntry)
                    onEntry(tag, value);
                storeEntry(texts, tag, value);
            }
        });
    }

    // The strings depend only on the texts, so building them once after the
    // last line read gives what rebuilding after every line would; a file
    // with no line read leaves them empty.
    if (anyLine)
        check.info = displayStrings(texts);
    check.digest = digest.hex();
    check.result = check.digest == check.info.fw_signature ? 0 : -1;
    if (check.result != 0)
        check.logLines << QStringLiteral("Invalid Hash detected\n");
    check.logLines << QStringLiteral("Version Tag: ") + check.info.fw_tag + QChar('\n');
    return check;
}

QString headerTrace(const QString& tag, const QString& value)
{
    // Kept as two single arg() calls: that is the text the dialog has always
    // written, even for a tag holding "%1".
    return QString("HEADER, tag='%1' value='%2'").arg(tag).arg(value);
}
