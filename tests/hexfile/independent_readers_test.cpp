// The reader against two independent readers of Intel HEX, Python's intelhex
// module (Debian's python3-intelhex) and srec_cat, on images that real tools
// made: srec_cat with segment and with linear addresses, and
// arm-none-eabi-objcopy from an ELF that arm-none-eabi-gcc builds here out of
// a function and an initialised array placed at addresses of the test's
// choosing. Every delivered byte, its address, each hole and the start record
// must come out as the independent readers see them.
#include "hexfile/intel_hex_reader.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

// Writes the contiguous runs of bytes intelhex reads from the file (argument
// 1) to argument 2, one per line as "ADDRESS HEXBYTES" (upper case), then the
// start address record.
const char kIntelhexDump[] = R"(import sys
import intelhex

image = intelhex.IntelHex(sys.argv[1])
with open(sys.argv[2], 'w') as out:
    for start, end in image.segments():
        out.write('%08X %s\n' % (start, image.gets(start, end - start).hex().upper()))
    start = image.start_addr or {}
    if 'EIP' in start:
        out.write('START EIP %d\n' % start['EIP'])
    elif 'CS' in start:
        out.write('START CSIP %d %d\n' % (start['CS'], start['IP']))
    else:
        out.write('START NONE\n')
)";

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// Runs `command` through the shell with its output in `log`.
testing::AssertionResult runs(const std::string& command, const std::string& log)
{
    const int status = std::system((command + " >" + quoted(log) + " 2>&1").c_str());
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << command << "\nfailed with status " << status << ":\n"
                                       << readWholeFile(log);
}

std::string randomBytes(std::size_t count, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(count, '\0');
    for (char& b : bytes)
        b = static_cast<char>(gen() & 0xFF);
    return bytes;
}

// ---------------------------------------------------------------- the reader

struct ReaderView {
    int result = -1;
    std::string printed; // what the start record made it print
    std::map<std::uint32_t, std::uint8_t> bytes;
    int overlaps = 0; // addresses delivered more than once
};

int collect(void* user, std::uint32_t address, int length, const std::uint8_t* data)
{
    auto* view = static_cast<ReaderView*>(user);
    for (int i = 0; i < length; ++i)
        if (!view->bytes.emplace(address + static_cast<std::uint32_t>(i), data[i]).second)
            ++view->overlaps;
    return 0;
}

ReaderView readWithReader(const std::string& path)
{
    ReaderView view;
    IntelHexReader reader(path.c_str());
    reader.callback = &collect;
    reader.userData = &view;
    testing::internal::CaptureStdout();
    view.result = reader.run();
    std::fflush(stdout);
    view.printed = testing::internal::GetCapturedStdout();
    return view;
}

// The runs of the reader's bytes in the dump's "ADDRESS HEXBYTES" lines.
std::string runsOf(const std::map<std::uint32_t, std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    bool first = true;
    std::uint32_t next = 0;
    for (const auto& [address, byte] : bytes) {
        if (first || address != next) {
            char start[16];
            std::snprintf(start, sizeof start, "%s%08X ", first ? "" : "\n", address);
            out += start;
            first = false;
        }
        out += digits[byte >> 4];
        out += digits[byte & 15];
        next = address + 1;
    }
    if (!first)
        out += '\n';
    return out;
}

// The reader's bytes from `base` up to its last one, holes as `fill`.
std::string laidOut(const std::map<std::uint32_t, std::uint8_t>& bytes, std::uint32_t base, char fill)
{
    if (bytes.empty())
        return {};
    if (bytes.begin()->first < base)
        return "(a byte below the lowest address)";
    std::string binary(bytes.rbegin()->first - base + 1, fill);
    for (const auto& [address, byte] : bytes)
        binary[address - base] = static_cast<char>(byte);
    return binary;
}

// Where two long texts part, with a little of each from there on.
testing::AssertionResult sameText(const std::string& what, const std::string& expected,
                                  const std::string& actual)
{
    if (expected == actual)
        return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
        ++at;
    const std::size_t from = at < 16 ? 0 : at - 16;
    return testing::AssertionFailure()
           << what << ": " << expected.size() << " against " << actual.size()
           << " bytes, first difference at " << at << "\n  independent: "
           << testing::PrintToString(expected.substr(from, 48))
           << "\n  reader:      " << testing::PrintToString(actual.substr(from, 48));
}

// What the reader prints for a start record, from intelhex's "START" line.
std::string startMessageFor(const std::string& startLine)
{
    unsigned long eip = 0;
    unsigned long cs = 0;
    unsigned long ip = 0;
    const char* kind = nullptr;
    std::uint32_t value = 0;
    if (std::sscanf(startLine.c_str(), "START EIP %lu", &eip) == 1) {
        kind = "Program Start Address";
        value = static_cast<std::uint32_t>(eip);
    } else if (std::sscanf(startLine.c_str(), "START CSIP %lu %lu", &cs, &ip) == 2) {
        // The record's four bytes, CS first, as one number.
        kind = "Program Entry Point";
        value = static_cast<std::uint32_t>((cs << 16) | ip);
    } else {
        EXPECT_EQ(startLine, "START NONE");
        return {};
    }
    char message[128];
    std::snprintf(message, sizeof message, "%s: %ld (0x%02lx).\n", kind,
                  static_cast<long>(static_cast<std::int32_t>(value)),
                  static_cast<unsigned long>(value));
    return message;
}

// ---------------------------------------------------------------- the images

enum class Maker { SrecCat, ArmObjcopy };

struct Image {
    const char* name;
    Maker maker;
    // srec_cat: two random regions; objcopy: .text and .data.
    std::uint32_t firstAddress;
    std::uint32_t secondAddress;
    const char* srecCatOptions; // how srec_cat writes the image
    const char* addressRecord;  // the kind of extended address the image must use
    const char* startRecord;    // the kind of start record it must hold, or null for none
};

void PrintTo(const Image& image, std::ostream* os) { *os << image.name; }

constexpr const char* kSegmentRecord = ":02000002";
constexpr const char* kLinearRecord = ":02000004";
constexpr const char* kStartSegmentRecord = ":04000003";
constexpr const char* kStartLinearRecord = ":04000005";

const Image kImages[] = {
    // The regions run across the 64 KiB lines at 0x20000, 0x30000 and 0x60000
    // (0x08010000, 0x08020000 and 0x08040000 when linear).
    {"SrecCatSegmentAddresses", Maker::SrecCat, 0x1F000, 0x5FFF0,
     "--address-length=3 -execution-start-address=0x12345", kSegmentRecord, kStartSegmentRecord},
    {"SrecCatLinearAddresses", Maker::SrecCat, 0x0800FFF0, 0x0803FF01,
     "-execution-start-address=0x08000123", kLinearRecord, kStartLinearRecord},
    {"SrecCatLinearFullLengthRecordsNoStart", Maker::SrecCat, 0x0800FFF0, 0x0803FF01,
     "-Output_Block_Size=255", kLinearRecord, nullptr},
    // objcopy takes extended linear addresses above 1 MiB and segment ones below.
    {"ObjcopyElfLinearAddresses", Maker::ArmObjcopy, 0x08000000, 0x0801FF80, "", kLinearRecord,
     kStartLinearRecord},
    {"ObjcopyElfSegmentAddresses", Maker::ArmObjcopy, 0x1F000, 0x2FF80, "", kSegmentRecord,
     kStartSegmentRecord},
};

// Bytes known to be in an image at an address, from what it was made of.
struct Region {
    std::uint32_t address;
    std::string bytes;
};

class IndependentReaders : public testing::TestWithParam<Image> {
protected:
    std::string file(const char* name) const { return dir_.path() + "/" + name; }

    // Makes the image at hex(); the regions it must hold go to `known`.
    void make(const Image& image, std::vector<Region>& known) const
    {
        char command[1024];
        if (image.maker == Maker::SrecCat) {
            known = {{image.firstAddress, randomBytes(70000, 1)},
                     {image.secondAddress, randomBytes(3001, 2)}};
            const std::string first = dir_.write("first.bin", known[0].bytes);
            const std::string second = dir_.write("second.bin", known[1].bytes);
            std::snprintf(command, sizeof command,
                          "%s '%s' -binary -offset 0x%X '%s' -binary -offset 0x%X -o '%s' -intel %s",
                          SREC_CAT_PATH, first.c_str(), image.firstAddress, second.c_str(),
                          image.secondAddress, hex().c_str(), image.srecCatOptions);
            ASSERT_TRUE(runs(command, file("make.log")));
            return;
        }
        // A function at the first address and an initialised array, alone in
        // .data, at the second.
        const std::string table = randomBytes(1000, 3);
        std::ostringstream source;
        source << "unsigned char table[" << table.size() << "] = {";
        for (const char byte : table)
            source << static_cast<int>(static_cast<unsigned char>(byte)) << ',';
        source << "};\n"
                  "int entry(int count)\n"
                  "{\n"
                  "    int sum = 0;\n"
                  "    for (int i = 0; i < count && i < (int)sizeof table; ++i)\n"
                  "        sum += table[i] * (i + 3);\n"
                  "    return sum;\n"
                  "}\n";
        const std::string c = dir_.write("firmware.c", source.str());
        const std::string elf = file("firmware.elf");
        known = {{image.secondAddress, table}};
        std::snprintf(command, sizeof command,
                      "%s -Os -mthumb -nostdlib -Wl,-e,entry -Wl,-Ttext=0x%X "
                      "-Wl,--section-start=.data=0x%X -o '%s' '%s'",
                      ARM_NONE_EABI_GCC_PATH, image.firstAddress, image.secondAddress, elf.c_str(),
                      c.c_str());
        ASSERT_TRUE(runs(command, file("gcc.log")));
        ASSERT_TRUE(runs(std::string(ARM_NONE_EABI_OBJCOPY_PATH) + " -O ihex " + quoted(elf) + " " +
                             quoted(hex()),
                         file("objcopy.log")));
    }

    std::string hex() const { return file("image.hex"); }

    // The image laid out by srec_cat from `base`, holes filled with `fill`.
    std::string srecCatBinary(std::uint32_t base, int fill) const
    {
        const std::string out = file("srec_cat.bin");
        char command[1024];
        std::snprintf(command, sizeof command,
                      "%s '(' '%s' -intel -fill 0x%02X -over '%s' -intel ')' -offset -0x%X -o '%s' -binary",
                      SREC_CAT_PATH, hex().c_str(), fill, hex().c_str(), base, out.c_str());
        EXPECT_TRUE(runs(command, file("srec_cat.log")));
        return readWholeFile(out);
    }

    TempDir dir_;
};

TEST_P(IndependentReaders, DeliverTheSameBytes)
{
    const Image& image = GetParam();
    std::vector<Region> known;
    ASSERT_NO_FATAL_FAILURE(make(image, known));

    // The image is of the kind the row is about.
    const std::string text = readWholeFile(hex());
    const std::string addressRecord = image.addressRecord;
    const std::string startRecord = image.startRecord != nullptr ? image.startRecord : "";
    for (const std::string record : {kSegmentRecord, kLinearRecord})
        EXPECT_EQ(text.find(record) != std::string::npos, record == addressRecord) << record;
    for (const std::string record : {kStartSegmentRecord, kStartLinearRecord})
        EXPECT_EQ(text.find(record) != std::string::npos, record == startRecord) << record;

    const ReaderView reader = readWithReader(hex());
    ASSERT_EQ(reader.result, IntelHexReader::EndRecordReached) << reader.printed;
    EXPECT_EQ(reader.overlaps, 0);
    ASSERT_FALSE(reader.bytes.empty());
    EXPECT_EQ(reader.bytes.begin()->first, image.firstAddress);
    for (const Region& region : known) {
        const auto end = region.address + static_cast<std::uint32_t>(region.bytes.size());
        const std::map<std::uint32_t, std::uint8_t> part(reader.bytes.lower_bound(region.address),
                                                         reader.bytes.lower_bound(end));
        EXPECT_EQ(part.size(), region.bytes.size());
        EXPECT_TRUE(sameText("the bytes the image was made of", region.bytes,
                             laidOut(part, region.address, '\0')));
    }

    // Python's intelhex: the same runs of bytes at the same addresses, and the same start.
    const std::string script = dir_.write("dump.py", kIntelhexDump);
    const std::string dumped = file("intelhex.txt");
    ASSERT_TRUE(runs(std::string(INTELHEX_PYTHON_PATH) + " " + quoted(script) + " " + quoted(hex()) +
                         " " + quoted(dumped),
                     file("python.log")));
    const std::string dump = readWholeFile(dumped);
    const std::size_t startLine = dump.rfind("START ");
    ASSERT_NE(startLine, std::string::npos) << dump.substr(0, 200);
    EXPECT_TRUE(sameText("intelhex's runs of bytes", dump.substr(0, startLine), runsOf(reader.bytes)));
    EXPECT_EQ(startMessageFor(dump.substr(startLine, dump.find('\n', startLine) - startLine)),
              reader.printed);

    // srec_cat: the same bytes laid out, and the holes where it has them (a
    // hole filled twice over, with 0x00 and with 0xFF, is no byte of either).
    for (const int fill : {0x00, 0xFF}) {
        SCOPED_TRACE("holes filled with " + std::to_string(fill));
        EXPECT_TRUE(sameText("srec_cat's binary", srecCatBinary(image.firstAddress, fill),
                             laidOut(reader.bytes, image.firstAddress, static_cast<char>(fill))));
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, IndependentReaders, testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
