#include "firmware_check.h"

#include <QFile>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>

namespace firmware_image {

namespace {

// Header values end at a NUL byte even though the whole line is hashed.
QString latin1UpToNul(const QByteArray& bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul));
}

// Where [begin, end) ends once line feeds, carriage returns, blanks and tabs
// are taken off its end.
const char* trimmedEnd(const char* begin, const char* end)
{
    while (end != begin) {
        const char last = end[-1];
        if (last != '\n' && last != '\r' && last != ' ' && last != '\t')
            break;
        --end;
    }
    return end;
}

// A cheap first test for comment lines, which are few: the data records that
// make up nearly all of an image go no further.
inline bool startsWithHash(const QByteArray& line)
{
    return !line.isEmpty() && line.constData()[0] == '#';
}

} // namespace

bool readTrimmedLines(QFileDevice& file, const LineHandler& onLine)
{
    // Blocks cut at line feeds here, one line buffer kept throughout: a
    // QIODevice::readLine() per line allocated and shrank a buffer for every
    // line, and made the check four times as slow as an MD5 of the file.
    // A line may span blocks; only '\n' ends one, as for readLine().
    constexpr int kBlockSize = 64 * 1024;
    QByteArray block(kBlockSize, Qt::Uninitialized);
    std::string pending; // the start of a line that goes on in the next block
    QByteArray line;     // handed to onLine; keeps its room from one line to the next
    line.reserve(256);
    const auto deliver = [&](const char* begin, const char* end) {
        const int size = static_cast<int>(trimmedEnd(begin, end) - begin);
        line.resize(size);
        std::memcpy(line.data(), begin, static_cast<std::size_t>(size));
        onLine(line);
    };

    while (!file.atEnd()) {
        const qint64 got = file.read(block.data(), kBlockSize);
        // A failed read leaves atEnd() false, so the loop must end here.
        if (got <= 0 || file.error() != QFileDevice::NoError)
            return false;
        const char* at = block.constData();
        const char* const end = at + got;
        while (at != end) {
            const auto* lineFeed = static_cast<const char*>(
                std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (lineFeed == nullptr) {
                pending.append(at, end);
                break;
            }
            if (pending.empty()) {
                deliver(at, lineFeed + 1);
            } else {
                pending.append(at, lineFeed + 1);
                deliver(pending.data(), pending.data() + pending.size());
                pending.clear();
            }
            at = lineFeed + 1;
        }
    }
    // The last line may have no line feed.
    if (!pending.empty())
        deliver(pending.data(), pending.data() + pending.size());
    return true;
}

void trimLineEnd(QByteArray& line)
{
    line.truncate(static_cast<int>(trimmedEnd(line.constData(), line.constData() + line.size()) -
                                   line.constData()));
}

bool isSignatureLine(const QByteArray& trimmedLine)
{
    return startsWithHash(trimmedLine) && trimmedLine.startsWith("# SIGNATURE");
}

bool parseHeaderEntry(const QByteArray& trimmedLine, QString* tag, QString* value)
{
    if (!startsWithHash(trimmedLine) || !trimmedLine.startsWith("# "))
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
