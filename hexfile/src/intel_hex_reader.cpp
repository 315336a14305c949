#include "hexfile/intel_hex_reader.h"

#include "hexfile/utf8_path.h"
#include "platform_stdio.h"

#include <array>
#include <new>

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

// Where the scan stands: the counters and the unread part of the reader's
// buffer. A local of the run, so that the per-character path keeps it in
// registers (data bytes stored through a byte pointer could otherwise alias
// anything that escaped, the stream's own pointers included).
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
        return *next++;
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

    [[gnu::always_inline]] int readRecord(Cursor& at)
    {
        std::uint8_t sum = 0;
        int recordError = 0;
        const int length = readByte(at, sum, recordError);
        const int offsetHigh = readByte(at, sum, recordError);
        const int offsetLow = readByte(at, sum, recordError);
        const std::uint8_t type = readByte(at, sum, recordError);
        const auto offset = static_cast<std::uint32_t>(offsetHigh * 256 + offsetLow);

        // The type alone decides how many data bytes are read.
        int dataCount = 0;
        switch (type) {
        case Data:
        case StartSegmentAddress:
            dataCount = length;
            break;
        case ExtendedSegmentAddress:
        case ExtendedLinearAddress:
            dataCount = 2;
            break;
        case StartLinearAddress:
            dataCount = 4;
            break;
        default:
            break;
        }
        int i = 0;
        if (at.end - at.next >= 2 * dataCount) {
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

        readByte(at, sum, recordError); // the checksum, summed like every other byte
        int result = recordError;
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
    std::uint8_t data_[2048];      // any record's data: the length field is one byte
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
    file_.reset(openUtf8File(fileName_->c_str(), "r"));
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
