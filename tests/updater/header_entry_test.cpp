// The header entry parser on its own: every line fed whole, split in two at
// every point and byte by byte must give the same entry, and one parser,
// reset between lines, serves them all.
#include "header_entry.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace {

using firmware_image::HeaderEntryParser;
using firmware_image::kMaxHeaderTextBytes;

// The outcome of one parse. A line that is not an entry always becomes the default value, so its
// tag and value are empty and every non-entry compares equal.
struct Parsed {
    bool entry = false;
    QString tag;
    QString value;

    bool operator==(const Parsed& other) const
    {
        return entry == other.entry && tag == other.tag && value == other.value;
    }
};

// GoogleTest finds this through argument-dependent lookup to print a Parsed in failure messages. A
// text longer than 60 characters is cut short, so a 100-character value prints its first 60
// characters and then "... (100)".
void PrintTo(const Parsed& p, std::ostream* os)
{
    if (!p.entry) {
        *os << "no entry";
        return;
    }
    const auto shown = [](const QString& text) {
        return text.size() > 60 ? text.left(60).toStdString() + "... (" + std::to_string(text.size()) + ")"
                                : text.toStdString();
    };
    *os << "tag '" << shown(p.tag) << "' value '" << shown(p.value) << "'";
}

// Feeds `line` in pieces that end at each of `cuts` (ascending).
Parsed parse(HeaderEntryParser& parser, const QByteArray& line, const std::vector<int>& cuts)
{
    // The same parser is reused for every case and every feeding, so state left over from the
    // previous line must be cleared first.
    parser.reset();
    int at = 0;
    // Each piece runs from the previous cut to this one. A cut at 0 therefore feeds an empty piece
    // and then the whole line.
    for (int cut : cuts) {
        parser.add(line.constData() + at, static_cast<std::size_t>(cut - at));
        at = cut;
    }
    // The tail after the last cut is always fed, even when it is empty (a split at line.size()),
    // so a trailing zero-length add is exercised too.
    parser.add(line.constData() + at, static_cast<std::size_t>(line.size() - at));
    // The tag and value are read only after the whole line has gone in.
    return parser.isEntry() ? Parsed{true, parser.tag(), parser.value()} : Parsed{};
}

// A literal with embedded NULs needs its size given explicitly. QByteArray built from a bare const
// char* would stop at the first NUL.
QByteArray bytes(const char* text, std::size_t size)
{
    return QByteArray(text, static_cast<int>(size));
}

TEST(HeaderEntryParser, EveryWayOfFeedingALineGivesItsEntry)
{
    // The expectations pin the rules. White space around the tag is dropped, including Latin-1
    // 0x85 and 0xA0, and kept inside it. The value keeps its spaces. A NUL ends the tag's or the
    // value's text.
    const struct {
        QByteArray line; // trimmed
        Parsed expected;
    } cases[] = {
        {"", {}},
        {"#", {}},
        {"# ", {}},
        {"#FIRMWARE_NAME: x", {}},
        {"## A: x", {}},
        {" # A: x", {}},
        {"# A", {}},
        {"# A:", {}},
        {"# A:x", {}},
        {"# : x", {}},
        {"# : x: y", {}},
        {"# A: x", {true, "A", "x"}},
        {"# A: ", {true, "A", ""}},
        {"#  : x", {true, "", "x"}},
        {"# :: x", {true, ":", "x"}},
        {"# A:B: x", {true, "A:B", "x"}},
        {"# A:: x", {true, "A:", "x"}},
        {"# A: x: y", {true, "A", "x: y"}},
        {"# A:  x ", {true, "A", " x "}},
        {"#  \t A B \v\f\r : x", {true, "A B", "x"}},
        {"# \x85\xA0" "A\xA0\x85: x", {true, "A", "x"}},
        {"# A\xA0\x85" "B: \xE9\xFF",
         {true, QString::fromLatin1("A\xA0\x85" "B"), QString::fromLatin1("\xE9\xFF")}},
        {bytes("# A \0 B: x", 10), {true, "A", "x"}},
        {bytes("# \0A: x", 7), {true, "", "x"}},
        {bytes("# A: x\0y: z", 11), {true, "A", "x"}},
        {bytes("# A: \0x", 7), {true, "A", ""}},
        {bytes("# A\0: x", 7), {true, "A", "x"}},
        {bytes("# A:\0: x", 8), {true, "A:", "x"}},
    };
    // A single parser serves all cases, so a missed reset shows up as a wrong entry.
    HeaderEntryParser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(parse(parser, c.line, {}), c.expected);
        // Splits run from 0 through the size inclusive, so both an empty first piece and an empty
        // last piece occur.
        for (int split = 0; split <= c.line.size(); ++split)
            ASSERT_EQ(parse(parser, c.line, {split}), c.expected) << "split at " << split;
        // The cuts are 1 to size-1, one byte per add. For lines of zero or one byte the list stays
        // empty, which is the same as feeding the line whole.
        std::vector<int> eachByte;
        for (int i = 1; i < c.line.size(); ++i)
            eachByte.push_back(i);
        EXPECT_EQ(parse(parser, c.line, eachByte), c.expected) << "byte by byte";
    }
}

// Tags and values past the limit keep their start, split anywhere near it.
TEST(HeaderEntryParser, KeepsTheStartOfALongTagOrValue)
{
    constexpr int limit = kMaxHeaderTextBytes;
    const QByteArray a(limit - 1, 'a');
    const QString keptA = QString(limit - 1, 'a');
    const struct {
        const char* name;
        QByteArray before; // the line is before, limit - 1 bytes 'a', after
        QByteArray after;
        Parsed expected;
    } cases[] = {
        {"value one byte short of the limit", "# T: ", "", {true, "T", keptA}},
        {"value at the limit", "# T: ", "b", {true, "T", keptA + "b"}},
        {"value past the limit", "# T: ", "bcd", {true, "T", keptA + "b"}},
        {"NUL at the limit", "# T: ", QByteArray(1, '\0') + "b", {true, "T", keptA}},
        {"tag at the limit", "# ", "b: v", {true, keptA + "b", "v"}},
        {"tag past the limit", "# ", "bcd: v", {true, keptA + "b", "v"}},
        {"white space across the limit inside the tag", "# ", "  \tb: v", {true, keptA + " ", "v"}},
        {"white space across the limit ending the tag", "# ", "  \t: v", {true, keptA, "v"}},
        {"leading white space not counted", "# " + QByteArray(limit + 3, ' '), "b: v",
         {true, keptA + "b", "v"}},
        {"': ' split by the limit", "# ", ":b: v", {true, keptA + ":", "v"}},
    };
    HeaderEntryParser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For example, "value past the limit" builds "# T: ", then limit-1 'a's, then "bcd". Only
        // "b" survives after the 'a's.
        const QByteArray line = c.before + a + c.after;
        EXPECT_EQ(parse(parser, line, {}), c.expected);
        // Splits at every point near the limit, as block edges fall.
        const int around = c.before.size() + a.size();
        for (int split = around - 2; split <= around + 3 && split <= line.size(); ++split)
            ASSERT_EQ(parse(parser, line, {split}), c.expected) << "split at " << split;
    }
}

} // namespace
