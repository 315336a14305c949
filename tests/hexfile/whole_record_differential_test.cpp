// The reader decodes a record whole when it lies complete in its block and
// falls back to one character at a time otherwise. Both paths must show the
// same: results, counters at every callback and after every run, the bytes
// delivered and the messages. Compared here over the fuzz corpus and over
// inputs that put CR, CR LF, character 26 and bad digits on the block edges.
#include "hexfile/intel_hex_reader.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// The test-only switch of the reader.
struct IntelHexReaderTestAccess {
    static void characterPathOnly(IntelHexReader& reader) { reader.wholeRecords_ = false; }
};

namespace {

constexpr std::size_t kBlock = 64 * 1024; // the reader's block

struct Seen {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
    std::int32_t lines;
    std::int32_t chars;
    bool operator==(const Seen& o) const
    {
        return address == o.address && bytes == o.bytes && lines == o.lines && chars == o.chars;
    }
};

// Everything a sequence of runs shows, run by run.
struct Trace {
    std::vector<int> results;
    std::vector<std::int32_t> lines;
    std::vector<std::int32_t> chars;
    std::vector<Seen> records;
    std::string messages;
};

struct Driver {
    IntelHexReader* reader;
    Trace* trace;
    int stopEvery; // the callback asks to stop at every n-th call; 0 never
    int calls = 0;

    static int onRecord(void* user, std::uint32_t address, int length, const std::uint8_t* bytes)
    {
        auto& self = *static_cast<Driver*>(user);
        self.trace->records.push_back({address, {bytes, bytes + length}, self.reader->lineCount,
                                       self.reader->charCount});
        ++self.calls;
        return self.stopEvery != 0 && self.calls % self.stopEvery == 0 ? 1 : 0;
    }
};

// Runs the reader again and again (each run goes on where the last stopped)
// until the end of the file, or at most `maxRuns` times.
Trace traceOf(const std::string& path, bool wholeRecords, int stopEvery, int maxRuns)
{
    Trace trace;
    IntelHexReader reader(path.c_str());
    if (!wholeRecords)
        IntelHexReaderTestAccess::characterPathOnly(reader);
    Driver driver{&reader, &trace, stopEvery};
    reader.callback = &Driver::onRecord;
    reader.userData = &driver;
    EXPECT_EQ(reader.open(), 0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < maxRuns; ++i) {
        const int result = reader.run();
        trace.results.push_back(result);
        trace.lines.push_back(reader.lineCount);
        trace.chars.push_back(reader.charCount);
        if (result == IntelHexReader::EarlyEndOfFile)
            break;
    }
    std::fflush(stdout);
    trace.messages = testing::internal::GetCapturedStdout();
    return trace;
}

void expectSamePaths(const std::string& path, const std::string& what,
                     std::vector<int> stopEveries = {0, 3})
{
    for (const int stopEvery : stopEveries) {
        SCOPED_TRACE(what + (stopEvery ? ", stopping at every third record" : ""));
        const Trace fast = traceOf(path, true, stopEvery, 100000);
        const Trace slow = traceOf(path, false, stopEvery, 100000);
        ASSERT_EQ(fast.results, slow.results);
        ASSERT_EQ(fast.lines, slow.lines);
        ASSERT_EQ(fast.chars, slow.chars);
        ASSERT_EQ(fast.messages, slow.messages);
        ASSERT_EQ(fast.records.size(), slow.records.size());
        for (std::size_t i = 0; i < fast.records.size(); ++i)
            ASSERT_TRUE(fast.records[i] == slow.records[i]) << "record " << i;
    }
}

std::string hexByte(unsigned value)
{
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 15], digits[value & 15]};
}

// A record with a right checksum; `lower` writes its digits in lowercase.
std::string record(unsigned type, unsigned offset, const std::vector<std::uint8_t>& data,
                   bool lower = false)
{
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                    static_cast<std::uint8_t>(offset >> 8),
                                    static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const auto b : bytes)
        sum += b;
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    std::string text = ":";
    for (const auto b : bytes)
        text += hexByte(b);
    if (lower)
        for (auto& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::uint8_t> counting(std::size_t n, unsigned from)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(from + i * 7);
    return bytes;
}

// A comment line that makes the text after it start at `at`.
std::string padTo(std::size_t at)
{
    std::string pad(at - 1, 'p');
    pad[0] = '#';
    return pad + "\n";
}

TEST(WholeRecordDifferential, FuzzCorpus)
{
    TempDir dir;
    const std::filesystem::path corpus = HEX_READER_CORPUS_DIR;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const std::string content = readWholeFile(entry.path().string());
        // As is, and with its records straddling the block edge at every point
        // of the first 64 characters.
        expectSamePaths(dir.write("as_is.hex", content), entry.path().filename().string());
        for (std::size_t shift = 1; shift <= 64; shift += 7)
            expectSamePaths(dir.write("shifted.hex", padTo(kBlock - shift) + content),
                            entry.path().filename().string() + " shifted " +
                                std::to_string(shift));
        ++files;
    }
    EXPECT_GT(files, 0) << "no corpus in " << corpus;
}

// Every record kind with its characters in turn on both sides of the block
// edge, with one character of it (or of its line end) changed into a lone CR,
// a CR LF, a 26, a bad digit or a byte with the top bit set.
TEST(WholeRecordDifferential, SpecialCharactersOnTheBlockEdge)
{
    TempDir dir;
    const std::vector<std::string> records = {
        record(0, 0x1234, counting(16, 1)),
        record(0, 0xFFF0, counting(31, 9), true),
        record(0, 0x0000, counting(255, 3)),
        record(4, 0, {0x08, 0x00}),
        record(5, 0, {0x80, 0x00, 0x00, 0x01}),
        record(3, 0, {0x12, 0x34, 0x56, 0x78}),
        record(0, 0x10, {}),
        record(7, 0, {}),
        ":00000001FF",
    };
    const std::vector<std::string> changes = {"", "\r", "\r\n", "\x1a", "G", "\x80", "\n", "#"};
    const std::string tail = record(0, 0x20, counting(8, 5)) + "\n:00000001FF\n";
    for (const auto& rec : records) {
        for (const char* lineEnd : {"\n", "\r\n"}) {
            const std::string line = rec + lineEnd;
            for (std::size_t edge = 0; edge <= line.size(); ++edge) {
                // `edge` characters of the line before the block edge; of a long
                // record its ends and its middle.
                if (edge > 12 && edge + 12 < line.size() && edge != line.size() / 2)
                    continue;
                for (const auto& change : changes) {
                    // A CR LF also with its CR just before the edge.
                    std::vector<std::size_t> places{edge};
                    if (change == "\r\n" && edge > 0)
                        places.push_back(edge - 1);
                    for (const std::size_t at : places) {
                        std::string changed = line;
                        if (!change.empty() && at < changed.size())
                            changed.replace(at, 1, change);
                        const std::string content = padTo(kBlock - edge) + changed + tail;
                        expectSamePaths(dir.write("edge.hex", content),
                                        "record " + rec + ", line end " +
                                            (lineEnd[1] ? "CR LF" : "LF") + ", " +
                                            std::to_string(edge) + " before the edge, change " +
                                            std::to_string(change.empty() ? -1 : change[0]) +
                                            " at " + std::to_string(at),
                                        {0});
                    }
                }
            }
        }
    }
}

// Many blocks of random records with now and then a damaged character; each
// damaged record ends a run and the next run goes on after it.
TEST(WholeRecordDifferential, RandomDamageOverManyBlocks)
{
    TempDir dir;
    std::mt19937 random(20261217);
    const std::string damage = "\r\n\x1a:G#g \x80z";
    for (int file = 0; file < 6; ++file) {
        std::string content;
        while (content.size() < 5 * kBlock) {
            const unsigned kind = random() % 16;
            std::string line;
            if (kind == 0)
                line = record(4, 0, counting(2, random()));
            else if (kind == 1)
                line = record(5, 0, counting(4, random()));
            else if (kind == 2)
                line = "# comment " + std::to_string(random());
            else
                line = record(0, random() & 0xFFFF, counting(1 + random() % 40, random()),
                              kind == 3);
            if (random() % 64 == 0)
                line[random() % line.size()] = damage[random() % damage.size()];
            content += line + (file % 2 ? "\r\n" : "\n");
        }
        content += ":00000001FF\n";
        if (file == 5)
            content[content.size() / 2] = '\x1a';
        expectSamePaths(dir.write("random.hex", content), "random file " + std::to_string(file));
    }
}

} // namespace
