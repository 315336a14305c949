#include "firmware_check.h"

#include "header_entry.h"
#include "regular_file_open.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#if !defined(KOVA_CHECK_PORTABLE) &&                                                               \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#include <emmintrin.h>
#define KOVA_CHECK_SSE2 1
#else
#define KOVA_CHECK_SSE2 0
#endif

namespace firmware_image {

namespace {

constexpr char kSignaturePrefix[] = "# SIGNATURE";
constexpr int kSignaturePrefixLength = sizeof kSignaturePrefix - 1;

// The bytes that trimming takes off the end of a line.
inline bool isTrimmed(char c)
{
    return c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

// Where [begin, end) ends once line feeds, carriage returns, blanks and tabs
// are taken off its end.
const char* trimmedEnd(const char* begin, const char* end)
{
    while (end != begin && isTrimmed(end[-1]))
        --end;
    return end;
}

#if KOVA_CHECK_SSE2
inline int lowestSetBit(unsigned mask)
{
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctz(mask);
#else
    int bit = 0;
    while ((mask & 1u) == 0) {
        mask >>= 1;
        ++bit;
    }
    return bit;
#endif
}
#endif

// The first line feed in [at, end), or nullptr. An image's lines are short,
// so looking 16 bytes at a time inline costs less than a call to memchr for
// each line.
inline const char* findLineFeed(const char* at, const char* end)
{
#if KOVA_CHECK_SSE2
    const __m128i lineFeeds = _mm_set1_epi8('\n');
    while (end - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeeds)));
        if (found != 0)
            return at + lowestSetBit(found);
        at += 16;
    }
#endif
    return static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
}

// A cheap first test for comment lines, which are few: the data records that
// make up nearly all of an image go no further.
inline bool startsWithHash(const QByteArray& line)
{
    return !line.isEmpty() && line.constData()[0] == '#';
}

// Reads a file in blocks and hands its lines on, trimmed, as they come, so
// that no line is ever held whole: a line has no length limit.
//
// Whether a blank, tab or carriage return is trimmed off shows only where its
// line ends, so the run of them after a line's latest other byte is held
// back: dropped at the line's end, handed on when another byte follows. That
// run has no length limit either, so only its first kHeldInMemory bytes are
// kept; a longer run that turns out to lie inside its line is read again from
// the file. Only seekable files get that far: QFile reports a pipe or a
// device at its end before anything is read.
class LineStreamer {
public:
    LineStreamer(QFileDevice& file, TrimmedLineSink& sink) : file_(file), sink_(sink) {}

    bool run();

private:
    static constexpr qint64 kBlockSize = 64 * 1024;
    static constexpr std::size_t kHeldInMemory = 64 * 1024;

    bool scan(const char* block, const char* end);
    void hold(const char* begin, const char* end, qint64 offset);
    bool passHeld();
    bool rereadHeld();
    void dropHeld();
    void endLine();

    QFileDevice& file_;
    TrimmedLineSink& sink_;
    QByteArray block_{static_cast<int>(kBlockSize), Qt::Uninitialized};
    qint64 blockOffset_ = 0; // where in the file the block in hand starts
    bool inLine_ = false;    // a line has begun and not yet ended
    std::string held_;       // the held-back run, as long as it fits
    qint64 heldLength_ = 0;
    qint64 heldOffset_ = 0; // where in the file the held-back run starts
};

bool LineStreamer::run()
{
    blockOffset_ = file_.pos();
    while (!file_.atEnd()) {
        const qint64 got = file_.read(block_.data(), kBlockSize);
        // A failed read leaves atEnd() false, so the loop must end here.
        if (got <= 0 || file_.error() != QFileDevice::NoError)
            return false;
        if (!scan(block_.constData(), block_.constData() + got))
            return false;
        blockOffset_ += got;
    }
    // The last line may have no line feed.
    if (inLine_)
        endLine();
    return true;
}

bool LineStreamer::scan(const char* const block, const char* const end)
{
    const char* at = block;
    while (at != end) {
        const char* const lineFeed = findLineFeed(at, end);
        if (lineFeed != nullptr && !inLine_) {
            // Begun and ended in this block, so nothing is held back.
            sink_.wholeLine(at, static_cast<std::size_t>(trimmedEnd(at, lineFeed) - at));
            at = lineFeed + 1;
            continue;
        }
        inLine_ = true;
        const char* const content = lineFeed != nullptr ? lineFeed : end;
        const char* const kept = trimmedEnd(at, content);
        if (kept != at) {
            // A byte that trimming never takes: what was held back is inside the line.
            if (heldLength_ != 0 && !passHeld())
                return false;
            sink_.lineBytes(at, static_cast<std::size_t>(kept - at));
        }
        if (lineFeed == nullptr) {
            hold(kept, end, blockOffset_ + (kept - block));
            break;
        }
        endLine();
        at = lineFeed + 1;
    }
    return true;
}

void LineStreamer::hold(const char* begin, const char* end, qint64 offset)
{
    if (begin == end)
        return;
    if (heldLength_ == 0)
        heldOffset_ = offset;
    const auto size = static_cast<std::size_t>(end - begin);
    if (static_cast<qint64>(held_.size()) == heldLength_ && held_.size() + size <= kHeldInMemory)
        held_.append(begin, size);
    heldLength_ += static_cast<qint64>(size);
}

bool LineStreamer::passHeld()
{
    if (static_cast<qint64>(held_.size()) == heldLength_)
        sink_.lineBytes(held_.data(), held_.size());
    else if (!rereadHeld())
        return false;
    dropHeld();
    return true;
}

// The held-back run lies wholly in the blocks before the one in hand: a line
// feed in between would have dropped it.
bool LineStreamer::rereadHeld()
{
    const qint64 resume = file_.pos();
    if (!file_.seek(heldOffset_))
        return false;
    QByteArray buffer(static_cast<int>(std::min(heldLength_, kBlockSize)), Qt::Uninitialized);
    for (qint64 left = heldLength_; left > 0;) {
        const qint64 got = file_.read(buffer.data(), std::min<qint64>(left, buffer.size()));
        // A file cut short meanwhile ends the reading like a failed read.
        if (got <= 0 || file_.error() != QFileDevice::NoError)
            return false;
        sink_.lineBytes(buffer.constData(), static_cast<std::size_t>(got));
        left -= got;
    }
    return file_.seek(resume);
}

void LineStreamer::dropHeld()
{
    held_.clear();
    heldLength_ = 0;
}

void LineStreamer::endLine()
{
    dropHeld();
    inLine_ = false;
    sink_.lineEnd();
}

// Gathers whole lines for readTrimmedLines.
class WholeLines final : public TrimmedLineSink {
public:
    explicit WholeLines(const LineHandler& onLine) : onLine_(onLine) { line_.reserve(256); }

    bool tooLong() const { return tooLong_; }

    void lineBytes(const char* data, std::size_t size) override
    {
        if (tooLong_)
            return;
        if (size > static_cast<std::size_t>(kMaxWholeLineBytes - line_.size())) {
            tooLong_ = true;
            line_ = QByteArray();
            return;
        }
        line_.append(data, static_cast<int>(size));
    }

    void lineEnd() override
    {
        if (tooLong_)
            return;
        onLine_(line_);
        line_.resize(0);
    }

private:
    const LineHandler& onLine_;
    QByteArray line_;
    bool tooLong_ = false;
};

} // namespace

bool streamTrimmedLines(QFileDevice& file, TrimmedLineSink& sink)
{
    return LineStreamer(file, sink).run();
}

bool readTrimmedLines(QFileDevice& file, const LineHandler& onLine)
{
    WholeLines lines(onLine);
    return streamTrimmedLines(file, lines) && !lines.tooLong();
}

void trimLineEnd(QByteArray& line)
{
    line.truncate(static_cast<int>(trimmedEnd(line.constData(), line.constData() + line.size()) -
                                   line.constData()));
}

bool isSignatureLine(const QByteArray& trimmedLine)
{
    return startsWithHash(trimmedLine) && trimmedLine.startsWith(kSignaturePrefix);
}

void ImageDigest::addLine(const QByteArray& trimmedLine)
{
    addLineBytes(trimmedLine.constData(), static_cast<std::size_t>(trimmedLine.size()));
    endLine();
}

void ImageDigest::addLineBytes(const char* data, std::size_t size)
{
    // A line's first 11 bytes tell whether it is a signature line. Until they
    // are in, every byte seen matches "# SIGNATURE", so none needs keeping.
    while (line_ == Line::Undecided && size != 0) {
        if (*data != kSignaturePrefix[signatureBytes_]) {
            line_ = Line::Hashed;
            hash(kSignaturePrefix, static_cast<std::size_t>(signatureBytes_));
            break;
        }
        ++data;
        --size;
        if (++signatureBytes_ == kSignaturePrefixLength)
            line_ = Line::Signature;
    }
    if (line_ == Line::Hashed)
        hash(data, size);
}

void ImageDigest::endLine()
{
    if (line_ == Line::Undecided)
        hash(kSignaturePrefix, static_cast<std::size_t>(signatureBytes_));
    line_ = Line::Undecided;
    signatureBytes_ = 0;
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

// What the check does with each line: hash it and take its header entry.
class CheckLines final : public firmware_image::TrimmedLineSink {
public:
    CheckLines(HeaderTexts& texts, const HeaderEntryHandler& onEntry) : texts_(texts), onEntry_(onEntry) {}

    bool anyLine() const { return anyLine_; }
    QString digest() const { return digest_.hex(); }

    void lineBytes(const char* data, std::size_t size) override
    {
        digest_.addLineBytes(data, size);
        entry_.add(data, size);
    }

    void wholeLine(const char* data, std::size_t size) override
    {
        // Nearly every line of an image is a data record: no entry, hashed whole.
        if (size != 0 && data[0] != '#') {
            anyLine_ = true;
            digest_.addPlainLine(data, size);
            return;
        }
        TrimmedLineSink::wholeLine(data, size);
    }

    void lineEnd() override
    {
        anyLine_ = true;
        digest_.endLine();
        if (entry_.isEntry()) {
            const QString tag = entry_.tag();
            const QString value = entry_.value();
            if (onEntry_)
                onEntry_(tag, value);
            storeEntry(texts_, tag, value);
        }
        entry_.reset();
    }

private:
    HeaderTexts& texts_;
    const HeaderEntryHandler& onEntry_;
    firmware_image::ImageDigest digest_;
    firmware_image::HeaderEntryParser entry_;
    bool anyLine_ = false;
};

} // namespace

FirmwareCheck checkFirmwareFile(const QString& path, const HeaderEntryHandler& onEntry)
{
    FirmwareCheck check;
    HeaderTexts texts;
    CheckLines lines(texts, onEntry);

    QFile file(path);
    if (openRegularFile(file))
        firmware_image::streamTrimmedLines(file, lines);

    // The strings depend only on the texts, so building them once after the
    // last line read gives what rebuilding after every line would; a file
    // with no line read leaves them empty.
    if (lines.anyLine())
        check.info = displayStrings(texts);
    check.digest = lines.digest();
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
