/*
 * Checks utf8ToUtf16 against a table of byte sequences and the UTF-16 units they should give, then
 * checks openUtf8File on real files: names beyond ASCII, paths that decode to a zero unit,
 * failures, a FIFO with no writer, and text-mode reading. decode wraps the converter in a buffer
 * filled with a guard value, so the terminating zero and any write past the limit can be checked.
 * readThrough turns whatever a stream yields into a string, so each case compares plain text.
 */
#include "hexfile/utf8_path.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct DecodeCase {
    const char* name;
    std::string source;
    int count;
    std::vector<unsigned> units; // without the terminating zero
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// count is the largest number of units before the terminating zero. The buffer has count + 2 units
// set to 0x5A5A. The unit at the returned index must be zero, and the one at count + 1 must still
// hold the guard value.
std::vector<unsigned> decode(const std::string& source, int count)
{
    // One spare unit beyond count + 1 catches a write past the end.
    std::vector<wchar_t> out(static_cast<size_t>(count) + 2, static_cast<wchar_t>(0x5A5A));
    const int n = utf8ToUtf16(source.c_str(), out.data(), count);
    EXPECT_EQ(out[static_cast<size_t>(n)], 0) << "terminating zero unit";
    EXPECT_EQ(out[static_cast<size_t>(count) + 1], static_cast<wchar_t>(0x5A5A)) << "wrote past count + 1";
    return std::vector<unsigned>(out.begin(), out.begin() + n);
}

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, GivesUnitsOfTheTable)
{
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decode(c.source, c.count), c.units);
}

// For U+10400, subtracting 0x10000 gives 0x400, which splits into a high unit of 0xD800 + (0x400
// >> 10) = 0xD801 and a low unit of 0xDC00 + (0x400 & 0x3FF) = 0xDC00. In these cases, a lead byte
// with no continuation stays as its own unit, a continuation consumed by a short sequence gives 0,
// and a pair that would not fit within count is left out rather than split.
const DecodeCase kDecodeCases[] = {
    {"Ascii", "ab/c.hex", 8, {'a', 'b', '/', 'c', '.', 'h', 'e', 'x'}},
    {"TwoByte", "\xC3\xA9", 2, {0xE9}},
    {"ThreeByte", "\xE2\x82\xAC", 3, {0x20AC}},
    {"FourByteIsSurrogatePair", "\xF0\x90\x90\x80", 4, {0xD801, 0xDC00}},
    {"FourByteHighestCodePoint", "\xF4\x8F\xBF\xBF", 4, {0xDBFF, 0xDFFF}},
    {"FourByteBeyondUnicodeGivesZero", "\xF7\xBF\xBF\xBFz", 5, {0, 'z'}},
    {"FourByteOverlongStaysOneUnit", "\xF0\x80\x81\x81", 4, {0x41}},
    {"LoneContinuationGivesZero", "\x80x", 2, {0, 'x'}},
    {"LeadWithoutContinuation", "\xC3" "A", 2, {0xC3, 0x41}},
    {"LeadAtEnd", "\xC3", 1, {0xC3}},
    {"ThreeByteCutShort", "\xE2\x82" "A", 3, {0xE2, 0, 0x41}},
    {"FourByteCutShort", "\xF0\x90\x90" "A", 4, {0xF0, 0, 0, 0x41}},
    {"InvalidLeadF8", "\xF8", 1, {0}},
    {"InvalidLeadFF", "a\xFF" "b", 3, {'a', 0, 'b'}},
    {"OverlongC080GivesZero", "\xC0\x80", 2, {0}},
    {"SurrogateValueKept", "\xED\xA0\x80", 3, {0xD800}},
    {"CountZero", "abc", 0, {}},
    {"EmptySource", "", 4, {}},
    {"CountStopsEarly", "abcdef", 3, {'a', 'b', 'c'}},
    {"PairNotSplitAtCount", "a\xF0\x90\x90\x80", 2, {'a'}},
    {"PairFitsExactly", "a\xF0\x90\x90\x80", 3, {'a', 0xD801, 0xDC00}},
};

INSTANTIATE_TEST_SUITE_P(Table, Utf8Decode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The source holds 4-, 2-, 1-, 3- and 4-byte characters in 15 bytes, which give 7 units. No
// character gives more units than it has bytes, so a count equal to the byte length always fits
// the whole text.
TEST(Utf8Decode, CountOfSourceLengthNeverCutsText)
{
    const std::string source = "\xF0\x9F\x98\x80\xC3\xA9x\xE2\x82\xAC\xF0\x90\x90\x80";
    const auto units = decode(source, static_cast<int>(source.size()));
    EXPECT_EQ(units, (std::vector<unsigned>{0xD83D, 0xDE00, 0xE9, 'x', 0x20AC, 0xD801, 0xDC00}));
}

class OpenUtf8File : public ::testing::Test {
protected:
    TempDir dir;

    // Opens `path` in text mode and returns all it reads, or "<none>".
    static std::string readThrough(const std::string& path)
    {
        // Opens in text mode with "r", so the bytes read are the translated ones that the
        // ReadModeIsTextMode cases describe.
        std::FILE* f = openUtf8File(path.c_str(), "r");
        if (f == nullptr)
            return "<none>";
        std::string content;
        for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f))
            content += static_cast<char>(c);
        std::fclose(f);
        return content;
    }
};

TEST_F(OpenUtf8File, OpensNamesBeyondAscii)
{
    for (const std::string name : {"plain.hex", "caf\xC3\xA9.hex", "\xE2\x82\xAC.hex",
                                   "\xF0\x9F\x98\x80 smile.hex"}) {
        // Writing through TempDir with the raw UTF-8 name makes a real file under that name for
        // openUtf8File to find.
        const std::string path = dir.write(name, "content of " + name);
        EXPECT_EQ(readThrough(path), "content of " + name) << name;
    }
}

TEST_F(OpenUtf8File, ZeroUnitInPathFailsInsteadOfOpeningPrefix)
{
    const std::string prefix = dir.write("image", "the wrong file");
    // Each tail is a byte sequence that decodes to a zero unit. The open must fail instead of
    // cutting the name at that zero and opening the existing file "image".
    EXPECT_EQ(readThrough(prefix + "\x80tail"), "<none>");
    EXPECT_EQ(readThrough(prefix + "\xC0\x80tail"), "<none>");
    EXPECT_EQ(readThrough(prefix + "\xFE"), "<none>");
}

TEST_F(OpenUtf8File, FailuresGiveNone)
{
    EXPECT_EQ(readThrough(dir.path() + "/missing.hex"), "<none>");
    EXPECT_EQ(readThrough(dir.path()), "<none>") << "a folder is no file";
    EXPECT_EQ(readThrough(""), "<none>");
}

TEST_F(OpenUtf8File, BinaryReadRefusesAFolderToo)
{
    // Checks binary mode as well, since the folder case above used only text mode.
    std::FILE* f = openUtf8File(dir.path().c_str(), "rb");
    EXPECT_EQ(f, nullptr);
    if (f != nullptr)
        std::fclose(f);
}

// As on Windows, an open never waits: a FIFO without a writer opens at once
// (and reads as empty) instead of waiting for one.
TEST_F(OpenUtf8File, OpeningAFifoNeverWaitsForAWriter)
{
    const std::string fifo = dir.file("fifo.hex");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const char* mode : {"r", "rb"}) {
        SCOPED_TRACE(mode);
        // An open that waits for ever is ended by the alarm in a child process.
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            alarm(60);
            std::FILE* f = openUtf8File(fifo.c_str(), mode);
            // With no writer, the first read must return EOF straight away.
            const bool ok = f != nullptr && std::fgetc(f) == EOF;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by the alarm is not WIFEXITED, which marks an open that never returned.
        ASSERT_TRUE(WIFEXITED(status)) << "the open did not return";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(OpenUtf8File, ReadModeIsTextMode)
{
    struct Case {
        std::string raw, seen;
    };
    // Only a CR directly before an LF is dropped, so "\r\r\n" reads as "\r\n". A lone CR,
    // including one at the end, stays. 0x1A ends the reading, and a NUL byte passes through.
    const Case cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"lone\rcr", "lone\rcr"},
        {"\r\r\n", "\r\n"},
        {"cr at end\r", "cr at end\r"},
        {"before\x1a" "after", "before"},
        {"\r\x1a", "\r"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readThrough(dir.write("t.txt", c.raw)), c.seen) << testing::PrintToString(c.raw);
}

TEST_F(OpenUtf8File, TextModeHoldsAcrossBufferBoundaries)
{
    // CR LF pairs that straddle every internal chunk size a stream might use.
    std::string raw, seen;
    // A CR LF pair at every seventh position puts pairs across any chunk boundary a stream might
    // use over 200000 positions.
    for (int i = 0; i < 200000; ++i) {
        raw += (i % 7 == 0) ? "\r\n" : "x";
        seen += (i % 7 == 0) ? "\n" : "x";
    }
    EXPECT_EQ(readThrough(dir.write("big.txt", raw)), seen);
}

TEST_F(OpenUtf8File, TextModeMatchesSimpleTranslationOnRandomText)
{
    // The stream translates in chunks; a byte-at-a-time translation is the reference.
    std::mt19937 gen(7);
    const char alphabet[] = {'\r', '\n', 'a', ':', '\x1a', '0'};
    for (int round = 0; round < 40; ++round) {
        std::string raw;
        const size_t size = 1 + gen() % 150000;
        for (size_t i = 0; i < size; ++i) {
            // Draws below 30 give CR and draws from 30 to 59 give LF. The remaining draws pick
            // 0x1A or a character from the alphabet.
            const unsigned pick = gen() % 1000;
            raw += pick < 30 ? '\r' : pick < 60 ? '\n' : pick == 999 ? '\x1a' : alphabet[2 + pick % 4];
        }
        std::string seen;
        // The reference translation stops at the first 0x1A and drops each CR directly followed by
        // LF. A CR as the last byte has no LF after it and is kept.
        for (size_t i = 0; i < raw.size() && raw[i] != '\x1a'; ++i) {
            if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
                continue; // the pair reads as its line feed
            seen += raw[i];
        }
        ASSERT_EQ(readThrough(dir.write("r.txt", raw)), seen) << "round " << round;
    }
}

} // namespace
