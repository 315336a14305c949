// Fuzz target of the firmware image header and signature check. The input is
// the image file's content. The check reads the file in 64 KiB blocks, so for
// some input sizes a comment line of about 64 KiB goes first (ended by LF,
// CR LF or nothing, which joins it to the input's first line), and the input's
// lines straddle a block border. For some other sizes a "#" and a run of more
// than 64 KiB of blanks, tabs and carriage returns go first, with no line
// end: the check holds back only the start of such a run in memory and reads
// it again when the input's first line goes on with another byte.
//
// Checked: the result is 0 or -1, and 0 exactly when the digest equals
// fw_signature; the digest is 32 lowercase hex digits; every log line ends
// with a line feed, the "Version Tag: " line (with fw_tag) comes last and
// "Invalid Hash detected" goes before it exactly when the result is -1. The
// digest, the header entries handed to the handler and fw_signature are also
// compared with a plain model: the file split at line feeds, each line trimmed
// at its end, "# SIGNATURE" lines left out of the MD5, lines longer than
// kMaxHeaderLineBytes no header entries (an over-long SIGNATURE one clears
// the signature, wherever its ": " lies).
#include "fuzz_check.h"

#include "firmware_check.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QPair>
#include <QString>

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

QString upToNul(const QByteArray& bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul));
}

struct Model {
    QString digest;
    QList<Entry> entries;
    QString signature; // the last SIGNATURE entry's value
};

Model modelCheck(const QByteArray& content)
{
    Model model;
    QCryptographicHash hash(QCryptographicHash::Md5);
    int start = 0;
    while (start < content.size()) {
        int end = content.indexOf('\n', start);
        end = end < 0 ? content.size() : end + 1;
        QByteArray line = content.mid(start, end - start);
        start = end;
        while (!line.isEmpty() && (line.endsWith('\n') || line.endsWith('\r') || line.endsWith(' ') ||
                                   line.endsWith('\t')))
            line.chop(1);
        if (!line.startsWith("# SIGNATURE"))
            hash.addData(line);
        if (!line.startsWith("# "))
            continue;
        const bool overLong = line.size() > firmware_image::kMaxHeaderLineBytes;
        const int colon = line.indexOf(": ");
        if (colon < 3)
            continue;
        const QString tag = upToNul(line.mid(2, colon - 2)).trimmed();
        if (overLong) {
            // No entry, yet an over-long SIGNATURE still outranks an earlier one.
            if (tag == QLatin1String("SIGNATURE"))
                model.signature.clear();
            continue;
        }
        const QString value = upToNul(line.mid(colon + 2));
        model.entries.append(Entry(tag, value));
        if (tag == QLatin1String("SIGNATURE"))
            model.signature = value;
    }
    model.digest = QString::fromLatin1(hash.result().toHex());
    return model;
}

QString firstDifference(const QList<Entry>& a, const QList<Entry>& b)
{
    for (int i = 0; i < a.size() || i < b.size(); ++i) {
        if (i < a.size() && i < b.size() && a[i] == b[i])
            continue;
        const auto show = [](const QList<Entry>& list, int k) {
            return k < list.size() ? QStringLiteral("'%1' = '%2'").arg(list[k].first, list[k].second)
                                   : QStringLiteral("none");
        };
        return QStringLiteral("entry %1: %2 against %3").arg(i).arg(show(a, i), show(b, i));
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray content;
    if ((size / 8) % 4 == 0) {
        // From 160 below the block border to 95 above it.
        const int padLength = 65536 - 160 + static_cast<int>((size * 37) % 256);
        const char* const ends[] = {"\n", "\r\n", ""};
        content = '#' + QByteArray(padLength - 1, 'P') + ends[size % 3];
    } else if ((size / 8) % 4 == 1) {
        const int runLength = 65536 + 100 + static_cast<int>((size * 37) % 256);
        content = QByteArray(1 + runLength, ' ');
        content[0] = '#';
        for (int i = 1; i <= runLength; i += 3)
            content[i] = (i / 3) % 5 == 0 ? '\r' : '\t';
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
               qPrintable(check.info.fw_signature), qPrintable(model.signature));
    return 0;
}
