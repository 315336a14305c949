#include "hexfile/intel_hex_reader.h"

#include "hexfile/utf8_path.h"
#include "platform_stdio.h"
#include "regularfile/regular_file.h"

#include <array>
#include <cstring>
#include <new>

// KOVA_HEX_PORTABLE keeps to the 64-bit words on any target (tests build it so).
#if !defined(KOVA_HEX_PORTABLE) && \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define KOVA_HEX_SSE2 1
#include <emmintrin.h>
#else
#define KOVA_HEX_SSE2 0
#endif

namespace {

constexpr int kNoDigit = -1;
constexpr int kGoOn = -1;

enum RecordType : std::uint8_t {
    Data = 0,
    EndOfFile = 1,
    ExtendedSegmentAddress = 2,
    StartSegmentAddress = 3,
    ExtendedLinearAddress = 4,
    StartLinearAddress = 5,
};

// Digit values by character; a table, because firmware data is random enough
// that range tests mispredict on every other digit.
constexpr std::array<std::int8_t, 256> makeDigitTable()
{
    std::array<std::int8_t, 256> table{};
    for (auto& value : table)
        value = kNoDigit;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = static_cast<std::int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        table[c] = static_cast<std::int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        table[c] = static_cast<std::int8_t>(c - 'a' + 10);
    return table;
}
constexpr auto kDigitValue = makeDigitTable();
static_assert(static_cast<unsigned char>(EOF) == 0xFF, "the end of the file maps to 0xFF, no digit");

inline int hexDigitValue(int c) { return kDigitValue[static_cast<unsigned char>(c)]; }

// The value of a start address record's bytes, first byte most significant,
// kept to 32 bits.
std::uint32_t bigEndianValue(const std::uint8_t* bytes, int count)
{
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// The target's long is 32 bits: the decimal form is signed, the hexadecimal one not.
long asSignedLong(std::uint32_t value) { return static_cast<std::int32_t>(value); }
unsigned long asUnsignedLong(std::uint32_t value) { return value; }

// The public counters are signed 32-bit, yet a file over 2 GiB runs them past
// INT32_MAX: they are counted unsigned, modulo 2^32 as on the 32-bit target,
// and only converted to and from the signed fields.
std::uint32_t counterValue(std::int32_t field) { return static_cast<std::uint32_t>(field); }
std::int32_t counterField(std::uint32_t value) { return static_cast<std::int32_t>(value); }

} // namespace

namespace {

constexpr int kEndOfText = 26; // reads as the end of the file in text mode

// Where the scan stands: the counters and the unread part of the reader's
// buffer. A local of the run, so that the per-character path keeps it in
// registers (data bytes stored through a byte pointer could otherwise alias
// anything that escaped, the stream's own pointers included).
//
// The file is read in binary and given its text-mode view here: a CR LF pair
// reads as one LF and counts once, a lone CR stays, and the character 26 reads
// as the end of the file for good (it is never passed, so a further run meets
// it again).
struct Cursor {
    std::FILE* file;
    unsigned char* buffer;
    std::size_t bufferSize;
    const unsigned char* next;
    const unsigned char* end;
    std::uint32_t lines; // counted modulo 2^32, see counterField
    std::uint32_t chars;

    int takeChar()
    {
        ++chars;
        if (next == end && !refill())
            return EOF;
        const int c = *next;
        if (c == '\r' || c == kEndOfText)
            return takeSpecial(c);
        ++next;
        return c;
    }

    int takeSpecial(int c)
    {
        if (c == kEndOfText)
            return EOF;
        ++next; // the CR; the pair may straddle the block edge
        if (next == end && !refill())
            return '\r';
        if (*next != '\n')
            return '\r';
        ++next;
        return '\n';
    }

    // Takes the next block from the stream; false at its end (or on an error,
    // which reads as the end, as a character read would).
    bool refill()
    {
        const std::size_t got = std::fread(buffer, 1, bufferSize, file);
        next = buffer;
        end = buffer + got;
        return got != 0;
    }
};

// Sixteen characters at once: decoded into eight bytes, with a test that
// every one of them is a hex digit. SSE2 where the target has it, else two
// 64-bit words; both give the same.
constexpr std::size_t kChunkChars = 16;

#if KOVA_HEX_SSE2
using ChunkSums = __m128i; // byte sums in 16-bit lanes

inline ChunkSums noSums() { return _mm_setzero_si128(); }

// Decodes the first `count` characters at `in` (all 16 may be read) into
// bytes at `out` (8 written) and adds those bytes to `sums`; false when one
// of the `count` is no hex digit.
template <bool kWhole>
inline bool decodeChunk(const unsigned char* in, std::size_t count, std::uint8_t* out,
                        ChunkSums& sums)
{
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // Signed compares: characters with the top bit set fail both ranges.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(chars, _mm_set1_epi8('9' + 1)));
    const __m128i folded = _mm_or_si128(chars, _mm_set1_epi8(0x20)); // 'A'..'F' as 'a'..'f'
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
    const __m128i valid = _mm_or_si128(digit, letter);
    __m128i keep = _mm_set1_epi8(-1);
    if (kWhole) {
        if (_mm_movemask_epi8(valid) != 0xFFFF)
            return false;
    } else {
        const int wanted = (1 << count) - 1;
        if ((_mm_movemask_epi8(valid) & wanted) != wanted)
            return false;
        keep = _mm_cmplt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                              _mm_set1_epi8(static_cast<char>(count)));
    }
    const __m128i nibbles = _mm_add_epi8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)),
                                         _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each 16-bit lane: the high digit in its low byte, the low digit above.
    __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00FF)), 4),
                                 _mm_srli_epi16(nibbles, 8));
    if (!kWhole)
        pairs = _mm_and_si128(pairs, keep);
    sums = _mm_add_epi16(sums, pairs);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
    return true;
}

inline std::uint8_t totalOf(ChunkSums sums)
{
    sums = _mm_add_epi16(sums, _mm_srli_si128(sums, 8));
    sums = _mm_add_epi16(sums, _mm_srli_si128(sums, 4));
    sums = _mm_add_epi16(sums, _mm_srli_si128(sums, 2));
    return static_cast<std::uint8_t>(_mm_cvtsi128_si32(sums));
}
#else
constexpr std::uint64_t kEachByte = 0x0101010101010101u;
constexpr std::uint64_t kTopBits = 0x8080808080808080u;
constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFu;

using ChunkSums = std::uint64_t; // byte sums in 16-bit lanes

inline ChunkSums noSums() { return 0; }

// Eight characters, first one in the lowest byte whatever the byte order.
inline std::uint64_t loadChars(const unsigned char* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// The values of eight hex digits, paired into four bytes in the even byte
// lanes (first pair lowest). `bad` gets the top bit of every lane that holds
// no hex digit. The lane sums never carry into the next lane for 7-bit
// characters; 8-bit ones are bad anyway.
inline std::uint64_t decodeWord(std::uint64_t chars, std::uint64_t& bad)
{
    const std::uint64_t low7 = chars & ~kTopBits;
    const std::uint64_t digit =
        (low7 + kEachByte * (0x80 - '0')) & ~(low7 + kEachByte * (0x7F - '9')) & kTopBits;
    const std::uint64_t folded = low7 | kEachByte * 0x20; // 'A'..'F' as 'a'..'f'
    const std::uint64_t letter =
        (folded + kEachByte * (0x80 - 'a')) & ~(folded + kEachByte * (0x7F - 'f')) & kTopBits;
    bad = (~(digit | letter) | chars) & kTopBits;
    const std::uint64_t nibbles = (low7 & kEachByte * 0x0F) + (letter >> 7) * 9;
    return ((nibbles << 4) | (nibbles >> 8)) & kEvenBytes;
}

// The four bytes of the even lanes, first one lowest, stored in that order.
inline void storePairs(std::uint8_t* out, std::uint64_t pairs)
{
    pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFu;
    auto bytes = static_cast<std::uint32_t>(pairs | (pairs >> 16));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    bytes = __builtin_bswap32(bytes);
#endif
    std::memcpy(out, &bytes, sizeof bytes);
}

// Keeps the lanes of the first `count` characters (0 to 8).
inline std::uint64_t firstLanes(std::size_t count)
{
    return count >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * count)) - 1;
}

template <bool kWhole>
inline bool decodeChunk(const unsigned char* in, std::size_t count, std::uint8_t* out,
                        ChunkSums& sums)
{
    std::uint64_t badLow;
    std::uint64_t badHigh;
    std::uint64_t low = decodeWord(loadChars(in), badLow);
    std::uint64_t high = decodeWord(loadChars(in + 8), badHigh);
    if (!kWhole) {
        const std::uint64_t keepLow = firstLanes(count);
        const std::uint64_t keepHigh = count > 8 ? firstLanes(count - 8) : 0;
        badLow &= keepLow;
        badHigh &= keepHigh;
        low &= keepLow;
        high &= keepHigh;
    }
    if ((badLow | badHigh) != 0)
        return false;
    sums += low + high;
    storePairs(out, low);
    storePairs(out + 4, high);
    return true;
}

inline std::uint8_t totalOf(ChunkSums sums)
{
    sums += sums >> 32;
    sums += sums >> 16;
    return static_cast<std::uint8_t>(sums);
}
#endif

// The type alone decides how many data bytes a record reads.
inline int dataCountOf(std::uint8_t type, int length)
{
    switch (type) {
    case Data:
    case StartSegmentAddress:
        return length;
    case ExtendedSegmentAddress:
    case ExtendedLinearAddress:
        return 2;
    case StartLinearAddress:
        return 4;
    default:
        return 0;
    }
}

// What one record's fields read as.
struct RecordFields {
    int length;
    std::uint32_t offset;
    std::uint8_t type;
    int dataCount;
    std::uint8_t sum;
    int recordError;
};

} // namespace

// One run of the reader: the record base and the data buffer; the reader's
// counters are brought up to date whenever someone outside can look at them
// (the callback, a message, the end of the run).
class IntelHexReader::Run {
public:
    explicit Run(IntelHexReader& reader) : reader_(reader) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    int scan()
    {
        Cursor at{reader_.file_.get(),
                  reader_.buffer_.get(),
                  kReadBufferSize,
                  reader_.buffer_.get() + reader_.bufferPos_,
                  reader_.buffer_.get() + reader_.bufferEnd_,
                  counterValue(reader_.lineCount),
                  counterValue(reader_.charCount)};
        const int result = scanRecords(at);
        publish(at);
        // What is left in the buffer is where a further run goes on.
        reader_.bufferPos_ = static_cast<std::size_t>(at.next - at.buffer);
        reader_.bufferEnd_ = static_cast<std::size_t>(at.end - at.buffer);
        return result;
    }

private:
    void publish(const Cursor& at)
    {
        reader_.lineCount = counterField(at.lines);
        reader_.charCount = counterField(at.chars);
    }

    [[gnu::always_inline]] int scanRecords(Cursor& at)
    {
        for (;;) {
            bool inComment = false;
            for (;;) {
                const int c = at.takeChar();
                if (c == EOF)
                    return EarlyEndOfFile;
                if (c == '\n') {
                    ++at.lines;
                    break;
                }
                if (c == '#') {
                    inComment = true;
                } else if (c == ':' && !inComment) {
                    const int result = readRecord(at);
                    if (result != kGoOn)
                        return result;
                    break;
                }
            }
        }
    }

    [[gnu::always_inline]] static std::uint8_t readByte(Cursor& at, std::uint8_t& runningSum,
                                                        int& recordError)
    {
        const int high = hexDigitValue(at.takeChar());
        if (high == kNoDigit) {
            // The next byte begins with the character after the bad one.
            recordError = BadHexDigit;
            return 0;
        }
        const int low = hexDigitValue(at.takeChar());
        if (low == kNoDigit) {
            recordError = BadHexDigit;
            return 0;
        }
        const auto byte = static_cast<std::uint8_t>((high << 4) | low);
        runningSum = static_cast<std::uint8_t>(runningSum + byte);
        return byte;
    }

    // The whole record at once when it lies complete in the block and every
    // character of it is a hex digit (so the text-mode view changes nothing
    // and each character counts one); false leaves the cursor untouched for
    // the character path.
    [[gnu::always_inline]] bool readWholeRecord(Cursor& at, RecordFields& r)
    {
        const unsigned char* in = at.next;
        const auto available = static_cast<std::size_t>(at.end - in);
        if (available < kChunkChars)
            return false;
        // The length, offset and type first: they tell how far the record goes.
        ChunkSums sums = noSums();
        if (!decodeChunk<false>(in, 8, record_, sums))
            return false;
        const int length = record_[0];
        const std::uint8_t type = record_[3];
        const int dataCount = dataCountOf(type, length);
        // Then the data and the checksum; the last chunk may reach past the
        // record into the block.
        const std::size_t restChars = 2 * static_cast<std::size_t>(dataCount) + 2;
        const std::size_t chunks = (restChars + kChunkChars - 1) / kChunkChars;
        if (available - 8 < chunks * kChunkChars)
            return false;
        in += 8;
        std::uint8_t* out = data_;
        for (std::size_t c = 1; c < chunks; ++c) {
            if (!decodeChunk<true>(in, kChunkChars, out, sums))
                return false;
            in += kChunkChars;
            out += kChunkChars / 2;
        }
        if (!decodeChunk<false>(in, restChars - (chunks - 1) * kChunkChars, out, sums))
            return false;

        r.length = length;
        r.offset = static_cast<std::uint32_t>(record_[1] * 256 + record_[2]);
        r.type = type;
        r.dataCount = dataCount;
        r.sum = totalOf(sums);
        r.recordError = 0;
        const std::size_t recordChars = 8 + restChars;
        at.next += recordChars;
        at.chars += static_cast<std::uint32_t>(recordChars);
        return true;
    }

    // One character at a time, through the text-mode view.
    [[gnu::always_inline]] void readRecordByCharacter(Cursor& at, RecordFields& r)
    {
        std::uint8_t sum = 0;
        int recordError = 0;
        const int length = readByte(at, sum, recordError);
        const int offsetHigh = readByte(at, sum, recordError);
        const int offsetLow = readByte(at, sum, recordError);
        const std::uint8_t type = readByte(at, sum, recordError);
        const int dataCount = dataCountOf(type, length);
        int i = 0;
        if (reader_.wholeRecords_ && at.end - at.next >= 2 * dataCount) {
            // The whole data part is in the buffer: decode pairs straight from it
            // until a bad digit, which the careful path below then takes.
            for (; i < dataCount; ++i) {
                const int high = kDigitValue[at.next[0]];
                const int low = kDigitValue[at.next[1]];
                if ((high | low) < 0)
                    break;
                const auto byte = static_cast<std::uint8_t>((high << 4) | low);
                sum = static_cast<std::uint8_t>(sum + byte);
                data_[i] = byte;
                at.next += 2;
                at.chars += 2;
            }
        }
        for (; i < dataCount; ++i)
            data_[i] = readByte(at, sum, recordError);
        readByte(at, sum, recordError); // the checksum, summed like every other byte
        r.length = length;
        r.offset = static_cast<std::uint32_t>(offsetHigh * 256 + offsetLow);
        r.type = type;
        r.dataCount = dataCount;
        r.sum = sum;
        r.recordError = recordError;
    }

    [[gnu::always_inline]] int readRecord(Cursor& at)
    {
        RecordFields r;
        if (!reader_.wholeRecords_ || !readWholeRecord(at, r))
            readRecordByCharacter(at, r);
        const int length = r.length;
        const std::uint32_t offset = r.offset;
        const std::uint8_t type = r.type;
        const int dataCount = r.dataCount;
        const std::uint8_t sum = r.sum;

        const std::uint32_t loadAddress = recordBase_ + offset;
        switch (type) {
        case ExtendedSegmentAddress:
            recordBase_ = static_cast<std::uint32_t>(data_[0] * 256 + data_[1]) * 16;
            break;
        case ExtendedLinearAddress:
            recordBase_ = static_cast<std::uint32_t>(data_[0] * 256 + data_[1]) * 65536;
            break;
        case StartSegmentAddress: {
            const std::uint32_t v = bigEndianValue(data_, dataCount);
            std::printf("Program Entry Point: %ld (0x%02lx).\n", asSignedLong(v), asUnsignedLong(v));
            break;
        }
        case StartLinearAddress: {
            const std::uint32_t v = bigEndianValue(data_, dataCount);
            std::printf("Program Start Address: %ld (0x%02lx).\n", asSignedLong(v),
                        asUnsignedLong(v));
            break;
        }
        default:
            break;
        }

        // The messages of start address records come before the checksum's,
        // as the records are read.
        int result = r.recordError;
        if (sum != 0) {
            std::printf("IntelHex checksum (%d,0x%02x) mismatch in line %d.\n", sum, sum,
                        counterField(at.lines));
            result = ChecksumMismatch;
        }

        if (type == Data && length >= 1 && result == 0 && reader_.callback != nullptr) {
            publish(at);
            if (reader_.callback(reader_.userData, loadAddress, length, data_) != 0)
                return StoppedByCallback;
        }
        if (type == EndOfFile || result != 0)
            return result;
        return kGoOn;
    }

    IntelHexReader& reader_;
    std::uint32_t recordBase_ = 0; // one base for both kinds of extended address record
    // Any record's data (the length field is one byte), after room for the
    // four bytes before it, which the whole-record path decodes in one go with
    // the data, the checksum and up to seven bytes past it.
    std::uint8_t record_[4 + 2048];
    std::uint8_t* const data_ = record_ + 4;
};

IntelHexReader::IntelHexReader(const char* fileName) { setFileName(fileName); }

IntelHexReader::~IntelHexReader() = default;

void IntelHexReader::setFileName(const char* fileName)
{
    fileName_.reset();
    if (fileName != nullptr)
        fileName_.emplace(fileName);
}

int IntelHexReader::open()
{
    lineCount = 0;
    charCount = 0;
    if (!fileName_ || fileName_->empty())
        return FileNotOpened;
    // Binary: the text-mode view is the reader's own (Cursor), the same on
    // every platform and without a copy through the runtime's translation.
    file_.reset(openUtf8File(fileName_->c_str(), "rb"));
    // The stream just opened is what counts: the path may name something
    // else by now than when it was chosen.
    if (file_ && !regularfile::isRegularFile(file_.get()))
        file_.reset();
    bufferPos_ = bufferEnd_ = 0;
    if (file_ && !buffer_)
        buffer_.reset(new (std::nothrow) unsigned char[kReadBufferSize]);
    if (!buffer_)
        file_.reset();
    return file_ ? 0 : FileNotOpened;
}

void IntelHexReader::close()
{
    file_.reset();
    bufferPos_ = bufferEnd_ = 0;
}

int IntelHexReader::run()
{
    if (!file_ && open() != 0)
        return FileNotOpened;
    Run run(*this);
    return run.scan();
}
