#include "hexfile/intel_hex_reader.h"

#include "hexfile/utf8_path.h"
#include "platform_stdio.h"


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

int hexDigitValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return kNoDigit; // also the end of the file
}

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

} // namespace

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
    return file_ ? 0 : FileNotOpened;
}

void IntelHexReader::close() { file_.reset(); }

int IntelHexReader::takeChar()
{
    ++charCount;
    return readCharUnlocked(file_.get());
}

std::uint8_t IntelHexReader::readByte(std::uint8_t& runningSum, int& recordError)
{
    const int high = hexDigitValue(takeChar());
    if (high == kNoDigit) {
        // The next byte begins with the character after the bad one.
        recordError = BadHexDigit;
        return 0;
    }
    const int low = hexDigitValue(takeChar());
    if (low == kNoDigit) {
        recordError = BadHexDigit;
        return 0;
    }
    const auto byte = static_cast<std::uint8_t>((high << 4) | low);
    runningSum = static_cast<std::uint8_t>(runningSum + byte);
    return byte;
}

int IntelHexReader::readRecord(std::uint32_t& recordBase, std::uint8_t* data)
{
    std::uint8_t sum = 0;
    int recordError = 0;
    const int length = readByte(sum, recordError);
    const int offsetHigh = readByte(sum, recordError);
    const int offsetLow = readByte(sum, recordError);
    const std::uint8_t type = readByte(sum, recordError);
    const std::uint32_t offset = static_cast<std::uint32_t>(offsetHigh * 256 + offsetLow);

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
    for (int i = 0; i < dataCount; ++i)
        data[i] = readByte(sum, recordError);

    const std::uint32_t loadAddress = recordBase + offset;
    switch (type) {
    case ExtendedSegmentAddress:
        recordBase = static_cast<std::uint32_t>(data[0] * 256 + data[1]) * 16;
        break;
    case ExtendedLinearAddress:
        recordBase = static_cast<std::uint32_t>(data[0] * 256 + data[1]) * 65536;
        break;
    case StartSegmentAddress:
    {
        const std::uint32_t v = bigEndianValue(data, dataCount);
        std::printf("Program Entry Point: %ld (0x%02lx).\n", asSignedLong(v), asUnsignedLong(v));
        break;
    }
    case StartLinearAddress:
    {
        const std::uint32_t v = bigEndianValue(data, dataCount);
        std::printf("Program Start Address: %ld (0x%02lx).\n", asSignedLong(v), asUnsignedLong(v));
        break;
    }
    default:
        break;
    }

    readByte(sum, recordError); // the checksum, summed like every other byte
    int result = recordError;
    if (sum != 0) {
        std::printf("IntelHex checksum (%d,0x%02x) mismatch in line %d.\n", sum, sum, lineCount);
        result = ChecksumMismatch;
    }

    if (type == Data && length >= 1 && result == 0 && callback != nullptr &&
        callback(userData, loadAddress, length, data) != 0)
        return StoppedByCallback;
    if (type == EndOfFile || result != 0)
        return result;
    return kGoOn;
}

int IntelHexReader::run()
{
    if (!file_ && open() != 0)
        return FileNotOpened;

    std::uint32_t recordBase = 0;
    std::uint8_t data[2048]; // any record's data: the length field is one byte
    for (;;) {
        bool inComment = false;
        for (;;) {
            const int c = takeChar();
            if (c == EOF)
                return EarlyEndOfFile;
            if (c == '\n') {
                ++lineCount;
                break;
            }
            if (c == '#') {
                inComment = true;
            } else if (c == ':' && !inComment) {
                const int result = readRecord(recordBase, data);
                if (result != kGoOn)
                    return result;
                break;
            }
        }
    }
}
