// Fuzz target of the firmware image header and signature check. The input is
// the image file's content. The check reads the file in 64 KiB blocks, so for
// some input sizes a comment line of about 64 KiB goes first (ended by LF,
// CR LF or nothing, which joins it to the input's first line), and the input's
// lines straddle a block border. For some other sizes a "#" and a run of more
// than 64 KiB of blanks, tabs and carriage returns go first, with no line
// end: the check holds back only the start of such a run in memory and reads
// it again when the input's first line goes on with another byte. For yet
// others the start of a header line of about kMaxHeaderTextBytes goes first,
// with no line end, so that the input's first line goes on with a tag or a
// value across the most the check keeps of it.
//
// Checked: the result is 0 or -1, and 0 exactly when the digest equals
// fw_signature; the digest is 32 lowercase hex digits; every log line ends
// with a line feed, the "Version Tag: " line (with fw_tag) comes last and
// "Invalid Hash detected" goes before it exactly when the result is -1. The
// digest, the header entries handed to the handler, fw_signature and fw_name
// are also compared with a plain model: the file split at line feeds, each
// line trimmed at its end, "# SIGNATURE" lines left out of the MD5; a line
// that begins with "# " and whose first ": " leaves a tag of at least one
// byte is an entry, whatever its length; its tag is cut at its first NUL and
// trimmed, its value cut at its first NUL, and each then keeps only its first
// kMaxHeaderTextBytes characters; the last entry of a tag wins.
#include "fuzz_check.h"

#include "firmware_check.h"
#include "header_entry.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QPair>
#include <QString>

#include <cstring>

namespace {

using Entry = QPair<QString, QString>;

bool isLowerHex(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

// The text of bytes [begin, begin + size) up to their first NUL.
QString upToNul(const char* begin, int size)
{
    const auto* nul = static_cast<const char*>(std::memchr(begin, '\0', static_cast<std::size_t>(size)));
    return QString::fromLatin1(begin, nul != nullptr ? static_cast<int>(nul - begin) : size);
}

struct Model {
    QString digest;
    QList<Entry> entries;
    QString signature; // the last SIGNATURE entry's value
    QString name;      // the last FIRMWARE_NAME entry's value
};

Model modelCheck(const QByteArray& content)
{
    constexpr int kKept = firmware_image::kMaxHeaderTextBytes;
    Model model;
    QCryptographicHash hash(QCryptographicHash::Md5);
    int start = 0;
    while (start < content.size()) {
        int end = content.indexOf('\n', start);
        end = end < 0 ? content.size() : end + 1;
        // A view, not a copy: a line may be some MiB long.
        QByteArray line = QByteArray::fromRawData(content.constData() + start, end - start);
        start = end;
        while (!line.isEmpty() && (line.endsWith('\n') || line.endsWith('\r') || line.endsWith(' ') ||
                                   line.endsWith('\t')))
            line.chop(1);
        if (!line.startsWith("# SIGNATURE"))
            hash.addData(line);
        if (!line.startsWith("# "))
            continue;
        const int colon = line.indexOf(": ");
        if (colon < 3)
            continue;
        const QString tag = upToNul(line.constData() + 2, colon - 2).trimmed().left(kKept);
        const QString value = upToNul(line.constData() + colon + 2, line.size() - colon - 2).left(kKept);
        model.entries.append(Entry(tag, value));
        if (tag == QLatin1String("SIGNATURE"))
            model.signature = value;
        else if (tag == QLatin1String("FIRMWARE_NAME"))
            model.name = value;
    }
    model.digest = QString::fromLatin1(hash.result().toHex());
    return model;
}

// The start of a header line of about kMaxHeaderTextBytes, no line end, in
// one of four shapes: a SIGNATURE or FIRMWARE_NAME value, a tag, or white
// space before a tag. The input goes on from up to 48 bytes below the most
// kept of the tag or the value to 47 above it. Made once per shape: building
// a MiB every run would take most of the run's time.
QByteArray longHeaderStart(std::size_t size)
{
    constexpr int kKept = firmware_image::kMaxHeaderTextBytes;
    struct Shape {
        int head; // "# " and what comes before the filler
        QByteArray text;
    };
    const auto make = [](const char* head, const QByteArray& pattern) {
        const int copies = (kKept + 96) / pattern.size() + 1;
        return Shape{static_cast<int>(std::strlen(head)), head + pattern.repeated(copies)};
    };
    static const Shape shapes[] = {
        make("# SIGNATURE: ", "0123456789abcdef"),
        make("# FIRMWARE_NAME: ", "0123456789abcdef"),
        make("# ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
        make("# ", "\t    \xA0    "),
    };
    const Shape& shape = shapes[(size / 128) % 4];
    const int length = kKept - 48 + static_cast<int>((size * 37) % 96);
    return QByteArray::fromRawData(shape.text.constData(), shape.head + length);
}

QString firstDifference(const QList<Entry>& a, const QList<Entry>& b)
{
    for (int i = 0; i < a.size() || i < b.size(); ++i) {
        if (i < a.size() && i < b.size() && a[i] == b[i])
            continue;
        // Their starts only: a tag or a value may be a MiB long.
        const auto show = [](const QList<Entry>& list, int k) {
            if (k >= list.size())
                return QStringLiteral("none");
            const Entry& e = list[k];
            return QStringLiteral("'%1' (%2 characters) = '%3' (%4 characters)")
                .arg(e.first.left(100), QString::number(e.first.size()), e.second.left(100),
                     QString::number(e.second.size()));
        };
        return QStringLiteral("entry %1: %2 against %3").arg(i).arg(show(a, i), show(b, i));
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray content;
    // A long header start costs a run some MiB of memory, so only one size
    // class in 16 gets it.
    switch ((size / 8) % 16) {
    case 0:
    case 4:
    case 8:
    case 12: {
        // From 160 below the block border to 95 above it.
        const int padLength = 65536 - 160 + static_cast<int>((size * 37) % 256);
        const char* const ends[] = {"\n", "\r\n", ""};
        content = '#' + QByteArray(padLength - 1, 'P') + ends[size % 3];
        break;
    }
    case 1:
    case 5:
    case 9:
    case 13: {
        const int runLength = 65536 + 100 + static_cast<int>((size * 37) % 256);
        content = QByteArray(1 + runLength, ' ');
        content[0] = '#';
        for (int i = 1; i <= runLength; i += 3)
            content[i] = (i / 3) % 5 == 0 ? '\r' : '\t';
        break;
    }
    case 2:
        content = longHeaderStart(size);
        break;
    default:
        break;
    }
    content.append(reinterpret_cast<const char*>(data), static_cast<int>(size));
    auto& file = kova_fuzz::InputFile::instance();
    file.write(reinterpret_cast<const std::uint8_t*>(content.constData()),
               static_cast<std::size_t>(content.size()));

    QList<Entry> entries;
    const FirmwareCheck check = checkFirmwareFile(
        QString::fromStdString(file.path()),
        [&](const QString& tag, const QString& value) { entries.append(Entry(tag, value)); });

    FUZZ_CHECK(check.result == 0 || check.result == -1, "result %d", check.result);
    FUZZ_CHECK(check.digest.size() == 32 && isLowerHex(check.digest), "digest '%s'",
               qPrintable(check.digest));
    FUZZ_CHECK((check.result == 0) == (check.digest == check.info.fw_signature),
               "result %d, digest %s, fw_signature '%s'", check.result, qPrintable(check.digest),
               qPrintable(check.info.fw_signature));

    FUZZ_CHECK(check.logLines.size() == (check.result == 0 ? 1 : 2), "%d log lines for result %d",
               static_cast<int>(check.logLines.size()), check.result);
    for (const QString& line : check.logLines)
        FUZZ_CHECK(line.endsWith(QLatin1Char('\n')), "log line without a line feed: '%s'", qPrintable(line));
    FUZZ_CHECK(check.logLines.last() == QStringLiteral("Version Tag: ") + check.info.fw_tag + QLatin1Char('\n'),
               "last log line '%s', fw_tag '%s'", qPrintable(check.logLines.last()),
               qPrintable(check.info.fw_tag));
    if (check.result != 0)
        FUZZ_CHECK(check.logLines.first() == QStringLiteral("Invalid Hash detected\n"),
                   "first log line '%s' for result -1", qPrintable(check.logLines.first()));

    const Model model = modelCheck(content);
    FUZZ_CHECK(check.digest == model.digest, "digest %s, the model's %s", qPrintable(check.digest),
               qPrintable(model.digest));
    FUZZ_CHECK(entries == model.entries, "header entries differ from the model's: %s",
               qPrintable(firstDifference(entries, model.entries)));
    FUZZ_CHECK(check.info.fw_signature == model.signature, "fw_signature '%s', the model's '%s'",
               qPrintable(check.info.fw_signature.left(100)), qPrintable(model.signature.left(100)));
    FUZZ_CHECK(check.info.fw_name == model.name, "fw_name '%s', the model's '%s'",
               qPrintable(check.info.fw_name.left(100)), qPrintable(model.name.left(100)));
    return 0;
}
