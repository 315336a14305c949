/*
 * Tests checkFirmwareFile on image files written to a temporary folder: each run collects the
 * header entries its handler reports and compares the digest with coreutils md5sum of the bytes
 * expected to be hashed, along with the result (0 intact, -1 not), the display strings and the log
 * lines. Block-sized and very long cases probe the 64 KiB reads and the header text limit, while
 * checks that could hang run in a forked child ended by an alarm. The make_signed_image tests run
 * the tool as a process and feed its output back through the same check.
 */
#include "firmware_check.h"

#include "header_entry.h"
#include "socket_file.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Long texts (a header value may be a MiB) show their start and their length.
void PrintTo(const QString& text, std::ostream* os)
{
    // Only the first 200 characters are printed, so a failing comparison of a very long header
    // value stays readable.
    constexpr int kShown = 200;
    *os << '"' << text.left(kShown).toStdString() << '"';
    if (text.size() > kShown)
        *os << "... (" << text.size() << " characters)";
}

namespace {

using Entry = std::pair<QString, QString>;
using Lines = QList<QByteArray>;

// The MD5 of `bytes` as coreutils computes it, so the check is not only
// compared with Qt's own hash.
QString md5sum(const QByteArray& bytes)
{
    // The file is removed when this object goes away, after md5sum has read it.
    QTemporaryFile file;
    // Flushing puts every byte in the file before md5sum, a separate process, opens it by name.
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush()) {
        ADD_FAILURE() << "cannot write the md5sum input";
        return {};
    }
    // Single quotes keep the shell that popen starts from splitting the file name.
    const std::string command = std::string(MD5SUM_PATH) + " '" + file.fileName().toStdString() + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    char out[256] = {};
    const bool got = std::fgets(out, sizeof out, pipe) != nullptr;
    const int status = pclose(pipe);
    // md5sum prints 32 hex digits and then the file name; a shorter line, a failed read or a
    // non-zero exit counts as a failure, and the empty result then fails whatever it is compared
    // with.
    if (!got || status != 0 || std::string(out).size() < 32) {
        ADD_FAILURE() << command << " gave '" << out << "', status " << status;
        return {};
    }
    return QString::fromLatin1(out, 32);
}

// Each line gets the separator after it, the last one too; with an empty separator the result is
// the bytes the check hashes for those lines.
QByteArray joined(const Lines& lines, const QByteArray& separator)
{
    QByteArray out;
    for (const QByteArray& line : lines)
        out += line + separator;
    return out;
}

// Ten header lines and two records; each test adds the signature line itself, since it holds the
// digest of these lines.
const Lines kExampleBody = {
    "# FIRMWARE_NAME: Example image",
    "# VERSION_MAJOR: 1",
    "# VERSION_MINOR: 4",
    "# VERSION_BUILD: 27",
    "# VERSION_DAY: 5",
    "# VERSION_MONTH: 9",
    "# VERSION_YEAR: 2024",
    "# VERSION_SUFFIX: beta",
    "# BUILD_STRING: nightly",
    "# APP_FLAGS: 0",
    ":0400000001020304F2",
    ":00000001FF",
};
// The tag joins major, minor and build, then year, month and day, with month and day two digits
// each.
const QString kExampleTag = "FIRMWARE_V1_4_27_2024_09_05";
const QStringList kExampleIntactLog = {"Version Tag: FIRMWARE_V1_4_27_2024_09_05\n"};
const QStringList kExampleTamperedLog = {"Invalid Hash detected\n",
                                         "Version Tag: FIRMWARE_V1_4_27_2024_09_05\n"};
// The log when no line could be read: the tag is empty as well, not made of empty fields.
const QStringList kUnreadLog = {"Invalid Hash detected\n", "Version Tag: \n"};

struct Outcome {
    FirmwareCheck check;
    std::vector<Entry> entries;
};

// Each test gets its own QTemporaryDir, removed with the fixture, and its own cached digest.
class FirmwareCheckTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString path(const QString& name) const { return dir_.filePath(name); }

    // On a failed open or short write the failures are recorded but the path is still returned, so
    // the check then runs on whatever the file holds.
    QString write(const QByteArray& bytes, const QString& name = "image.hex") const
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_EQ(file.write(bytes), bytes.size());
        return file.fileName();
    }

    // The handler appends each tag and value in the order the check reports them, repeats
    // included.
    static Outcome checkPath(const QString& path)
    {
        Outcome run;
        run.check = checkFirmwareFile(
            path, [&run](const QString& tag, const QString& value) { run.entries.emplace_back(tag, value); });
        return run;
    }

    Outcome check(const QByteArray& bytes) const { return checkPath(write(bytes)); }

    // The digest of the example's twelve lines, from md5sum.
    const QString& exampleDigest()
    {
        // md5sum runs once per test, on first use; an empty cache means it has not run yet or it
        // failed.
        if (exampleDigest_.isEmpty()) {
            const QByteArray hashed = joined(kExampleBody, "");
            // 228 bytes: the twelve lines without line ends, from 30 for the name line down to 11
            // for the last record.
            EXPECT_EQ(hashed.size(), 228);
            exampleDigest_ = md5sum(hashed);
        }
        return exampleDigest_;
    }

    QByteArray exampleSignatureLine() { return "# SIGNATURE: " + exampleDigest().toLatin1(); }

private:
    QTemporaryDir dir_;
    QString exampleDigest_;
};

// fw_version is major.minor.build, a blank and the suffix, and fw_date is day.month.year with the
// day padded to two digits.
void expectExampleInfo(const FirmwareImageInfo& info, const QString& signature)
{
    EXPECT_EQ(info.fw_name, "Example image");
    EXPECT_EQ(info.fw_version, "1.4.27 beta");
    EXPECT_EQ(info.fw_tag, kExampleTag);
    EXPECT_EQ(info.fw_build, "nightly");
    EXPECT_EQ(info.fw_date, "05.09.2024");
    EXPECT_EQ(info.fw_signature, signature);
}

// Takes each field by pointer so one loop checks all six and prints any that is not empty.
void expectAllEmpty(const FirmwareImageInfo& info)
{
    for (const QString* field :
         {&info.fw_name, &info.fw_version, &info.fw_tag, &info.fw_build, &info.fw_date, &info.fw_signature})
        EXPECT_TRUE(field->isEmpty()) << field->toStdString();
}

TEST_F(FirmwareCheckTest, WorkedExampleIsIntact)
{
    const Outcome run = check(joined(kExampleBody + Lines{exampleSignatureLine()}, "\r\n"));

    EXPECT_EQ(run.check.result, 0);
    EXPECT_EQ(run.check.digest, exampleDigest());
    expectExampleInfo(run.check.info, exampleDigest());
    EXPECT_EQ(run.check.logLines, kExampleIntactLog);
    // Eleven entries: the ten header lines and the signature; the records are not entries.
    ASSERT_EQ(run.entries.size(), 11u);
    EXPECT_EQ(run.entries.front(), Entry("FIRMWARE_NAME", "Example image"));
    EXPECT_EQ(run.entries[9], Entry("APP_FLAGS", "0"));
    EXPECT_EQ(run.entries.back(), Entry("SIGNATURE", exampleDigest()));
    EXPECT_EQ(headerTrace(run.entries.front().first, run.entries.front().second),
              "HEADER, tag='FIRMWARE_NAME' value='Example image'");
}

// An empty std::function stands for no handler; the check still runs to its result.
TEST_F(FirmwareCheckTest, EmptyHandlerIsAllowed)
{
    const auto result =
        checkFirmwareFile(write(joined(kExampleBody + Lines{exampleSignatureLine()}, "\n")), {});
    EXPECT_EQ(result.result, 0);
}

struct ImageCase {
    const char* name;
    QByteArray file;
};

// Both take the list by value and change the copy, so kExampleBody stays as it is.
Lines withLineAt(Lines lines, int index, const QByteArray& line)
{
    lines.insert(index, line);
    return lines;
}

Lines withLineReplaced(Lines lines, int index, const QByteArray& line)
{
    lines[index] = line;
    return lines;
}

const QByteArray kWrongSignatureLine = "# SIGNATURE: 00000000000000000000000000000000";

// Each file differs in bytes from the worked example but hashes the same: line ends and trailing
// blanks are trimmed, empty lines add nothing, lines starting with "# SIGNATURE" are left out
// wherever they stand, and of two signatures the last one is compared.
TEST_F(FirmwareCheckTest, ChangesThatKeepTheImageIntact)
{
    const QByteArray sig = exampleSignatureLine();
    const Lines image = kExampleBody + Lines{sig};
    // Index 11 puts the signature before the last record; index 3 puts the old signature line
    // inside the header.
    const ImageCase cases[] = {
        {"LF line ends", joined(image, "\n")},
        {"no line end after the last line", joined(kExampleBody, "\r\n") + sig},
        {"blanks and tabs before the line ends", joined(image, " \t \r\n")},
        {"CR CR LF line ends", joined(image, "\r\r\n")},
        {"added empty and blank lines", "\r\n" + joined(image, "\r\n\r\n") + "\n \t\n\n"},
        {"signature line at the top", joined(Lines{sig} + kExampleBody, "\r\n")},
        {"signature line between the records", joined(withLineAt(kExampleBody, 11, sig), "\r\n")},
        {"two signature lines, the last one right", joined(Lines{kWrongSignatureLine} + image, "\r\n")},
        {"an old signature line", joined(withLineAt(image, 3, "# SIGNATURE_OLD: x"), "\r\n")},
        {"a bare signature line", joined(withLineAt(image, 0, "# SIGNATURE"), "\r\n")},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = check(c.file);
        EXPECT_EQ(run.check.result, 0);
        expectExampleInfo(run.check.info, exampleDigest());
        EXPECT_EQ(run.check.logLines, kExampleIntactLog);
    }
}

// Each change alters the hashed bytes or the signature compared, so the result is -1, while the
// tag in the log stays the same because no version or date line is touched.
TEST_F(FirmwareCheckTest, ChangesThatBreakTheImage)
{
    const QByteArray sig = exampleSignatureLine();
    const QByteArray digest = exampleDigest().toLatin1();
    const Lines image = kExampleBody + Lines{sig};
    Lines lineLeftOut = image;
    // Index 9 is the APP_FLAGS line, which is hashed but is no part of the tag.
    lineLeftOut.removeAt(9);
    // The comparison is case-sensitive against the lowercase digest, two blanks after the colon
    // give the value a leading blank, and with two signatures the wrong one comes last and wins.
    const ImageCase cases[] = {
        {"leading blank on a record", joined(withLineReplaced(image, 10, " :0400000001020304F2"), "\r\n")},
        {"changed character in a record", joined(withLineReplaced(image, 10, ":0400000001020304F3"), "\r\n")},
        {"changed character in a header value",
         joined(withLineReplaced(image, 7, "# VERSION_SUFFIX: betA"), "\r\n")},
        {"line left out", joined(lineLeftOut, "\r\n")},
        {"capital hex signature", joined(kExampleBody + Lines{"# SIGNATURE: " + digest.toUpper()}, "\r\n")},
        {"two blanks after the signature colon",
         joined(kExampleBody + Lines{"# SIGNATURE:  " + digest}, "\r\n")},
        {"two blanks before SIGNATURE", joined(kExampleBody + Lines{"#  SIGNATURE: " + digest}, "\r\n")},
        {"short signature", joined(kExampleBody + Lines{sig.chopped(1)}, "\r\n")},
        {"two signature lines, the first one right", joined(image + Lines{kWrongSignatureLine}, "\r\n")},
        {"UTF-8 BOM before the first line", "\xEF\xBB\xBF" + joined(image, "\r\n")},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = check(c.file);
        EXPECT_EQ(run.check.result, -1);
        EXPECT_EQ(run.check.logLines, kExampleTamperedLog);
    }
}

// The tag is trimmed, so this line sets the signature, but only a line that starts with exactly "#
// SIGNATURE" is kept out of the digest; here the line is hashed and the stored digest no longer
// matches.
TEST_F(FirmwareCheckTest, SignatureWithTwoLeadingBlanksIsHashedButStillSetsTheSignature)
{
    const QByteArray line = "#  SIGNATURE: " + exampleDigest().toLatin1();
    const Outcome run = check(joined(kExampleBody + Lines{line}, "\n"));
    EXPECT_EQ(run.check.info.fw_signature, exampleDigest());
    EXPECT_EQ(run.check.digest, md5sum(joined(kExampleBody, "") + line));
    EXPECT_EQ(run.check.result, -1);
}

// With only CR between lines the file is a single line: its first ": " gives one FIRMWARE_NAME
// entry holding all the rest, and no version entry reaches the tag.
TEST_F(FirmwareCheckTest, CarriageReturnAloneEndsNoLine)
{
    const Outcome run = check(joined(kExampleBody + Lines{exampleSignatureLine()}, "\r"));
    EXPECT_EQ(run.check.result, -1);
    ASSERT_EQ(run.entries.size(), 1u);
    const QByteArray rest = joined(kExampleBody.mid(1), "\r") + exampleSignatureLine();
    EXPECT_EQ(run.check.info.fw_name, QString::fromLatin1("Example image\r" + rest));
    // Four empty version fields, then 00 for month and day.
    EXPECT_EQ(run.check.info.fw_tag, "FIRMWARE_V____00_00");
}

struct DigestCase {
    const char* name;
    QByteArray content;
    QByteArray hashed; // the bytes that md5sum must agree on
};

// Hashed lines are trimmed at the end and joined with no separator; md5sum of the expected bytes
// is the reference.
TEST_F(FirmwareCheckTest, WhatGoesIntoTheDigest)
{
    QByteArray manyLines;
    QByteArray manyHashed;
    // 5000 records, every third ending in a blank and LF and the others in CR LF, with a
    // 100000-byte line after record 2500; the hashed bytes are the records and the long line
    // alone.
    for (int i = 0; i < 5000; ++i) {
        const QByteArray record = ":10" + QByteArray::number(i * 16, 16).rightJustified(4, '0') +
                                  "00000102030405060708090A0B0C0D0E0F10" + QByteArray::number(i % 97);
        manyLines += record + (i % 3 ? "\r\n" : " \n");
        manyHashed += record;
        if (i == 2500) {
            const QByteArray longLine(100000, 'L');
            manyLines += longLine + "\n";
            manyHashed += longLine;
        }
    }
    // The NUL case shows that a line is hashed whole even though its entry's value ends at the
    // NUL; a file of only empty lines gives the digest of nothing.
    const DigestCase cases[] = {
        {"end blanks, tabs and line ends trimmed", "a \t\r\n\r\nb\t\r\r\n", "ab"},
        {"leading and inner blanks kept", " \ta b\n", " \ta b"},
        {"lone CR inside a line kept", "A\rB\n", "A\rB"},
        {"signature lines left out", "# SIGNATURE: x\n# SIGNATURE_OLD: y\n# SIGNATURE\nz\n# SIGNATURE   \n",
         "z"},
        {"near signature lines hashed", "#  SIGNATURE: x\n# SIGNATUR: x\n # SIGNATURE: x\n#SIGNATURE: x\n",
         "#  SIGNATURE: x# SIGNATUR: x # SIGNATURE: x#SIGNATURE: x"},
        {"lines that are no entries hashed", "#FIRMWARE_NAME: x\n# : x\n", "#FIRMWARE_NAME: x# : x"},
        {"whole line with a NUL hashed", QByteArray("# FIRMWARE_NAME: ab\0cd\n", 23),
         QByteArray("# FIRMWARE_NAME: ab\0cd", 22)},
        {"UTF-8 BOM hashed", "\xEF\xBB\xBF# SIGNATURE: x\n", "\xEF\xBB\xBF# SIGNATURE: x"},
        {"bytes above 0x7F hashed as they are", "\x80\xff\xe9\n", "\x80\xff\xe9"},
        {"only empty lines", "\n\r\n \n", ""},
        {"many lines and a long one", manyLines, manyHashed},
    };
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = check(c.content);
        EXPECT_EQ(run.check.digest, md5sum(c.hashed));
        // The digest is kept in lowercase hex, the form md5sum prints.
        EXPECT_EQ(run.check.digest, run.check.digest.toLower());
    }
}

// The RFC 1321 test suite through the check: the hashed lines joined are the
// suite's texts, whole or split into lines, and signed with its digests.
TEST_F(FirmwareCheckTest, DigestOfTheRfc1321Suite)
{
    const struct {
        QByteArray text;
        QString digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Pieces of 7 bytes: none of the texts has one that ends in a blank.
        QByteArray split;
        // Pieces of 7 bytes: "message digest" becomes "message" and " digest", and the leading
        // blank of the second is kept, so the split file hashes like the whole text.
        for (int at = 0; at < c.text.size(); at += 7)
            split += c.text.mid(at, 7) + "\n";
        const QByteArray whole = c.text + "\r\n";
        for (const QByteArray& file : {whole, split}) {
            const Outcome run = check(file);
            EXPECT_EQ(run.check.digest, c.digest);
            // No signature line, so the result is -1 even though the digest is right.
            EXPECT_EQ(run.check.result, -1);
        }
        // The signature line is not hashed, so the split text keeps its digest and now matches the
        // signature.
        const Outcome signedRun = check(split + "# SIGNATURE: " + c.digest.toLatin1() + "\r\n");
        EXPECT_EQ(signedRun.check.digest, c.digest);
        EXPECT_EQ(signedRun.check.info.fw_signature, c.digest);
        EXPECT_EQ(signedRun.check.result, 0);
    }
}

// The check reads the file in 64 KiB blocks: the cases put line feeds, runs
// of blanks and the first bytes of lines at their edges.
constexpr int kBlock = 64 * 1024;

// `length` bytes of blanks, tabs and carriage returns, mixed so that a run
// kept or read again in the wrong order or length changes the digest.
QByteArray mixedBlanks(int length)
{
    // Nine characters, picked at (i * 7 + i / 5) % 9: i = 1 gives 7, a blank, and i = 2 gives 14 %
    // 9 = 5, a tab, so the run does not repeat every few bytes.
    const char pattern[] = " \t \r\t\t  \r";
    QByteArray run(length, ' ');
    for (int i = 0; i < length; ++i)
        run[i] = pattern[(i * 7 + i / 5) % (sizeof pattern - 1)];
    return run;
}

// `length` bytes of text with no blank, tab, carriage return or line feed.
QByteArray text(int length)
{
    // Letters a to w in turn, 23 in all.
    QByteArray out(length, 'a');
    for (int i = 0; i < length; ++i)
        out[i] = static_cast<char>('a' + i % 23);
    return out;
}

TEST_F(FirmwareCheckTest, LongLinesGoIntoTheDigestAsRead)
{
    // One line of six blocks with a run of blanks across every block edge.
    QByteArray crossing;
    // Each run starts 3 * edge bytes before edge * kBlock and is 6 * edge bytes long, so half of
    // it lies on each side: for edge 1 the text ends at byte 65533 and the run covers bytes 65533
    // to 65538.
    for (int edge = 1; edge <= 5; ++edge) {
        crossing += text(edge * kBlock - 3 * edge - crossing.size());
        crossing += mixedBlanks(6 * edge);
    }
    // The final z keeps the last run inside the line, where it is hashed.
    crossing += "z";
    const QByteArray longRun = mixedBlanks(3 * kBlock + 5);
    const QByteArray toEdge = text(kBlock - 1);
    // Runs inside a line are hashed as read, while runs at a line's end are dropped whatever their
    // length; signature lines stay out wherever a block edge cuts them, and "# S" followed by
    // blanks is no signature line, so it is hashed, trimmed at the line's end to "# S".
    const DigestCase cases[] = {
        {"blanks across block edges inside a line", crossing + " \t\r\n", crossing},
        {"blanks across block edges at the end of a line", "x" + crossing + mixedBlanks(4 * kBlock) + "\ny",
         "x" + crossing + "y"},
        {"blank run of several blocks inside a line", "a" + longRun + "b\r\n", "a" + longRun + "b"},
        {"blank run of several blocks inside a line, then more lines",
         text(kBlock - 10) + longRun + "b" + longRun + "c\n\nd" + longRun + "e\n",
         text(kBlock - 10) + longRun + "b" + longRun + "c" + "d" + longRun + "e"},
        {"blank run of several blocks ending a line", "a" + longRun + "\nb" + longRun, "ab"},
        {"blank run of several blocks that is the whole line", "a\n" + longRun + "\r\nb", "ab"},
        {"blank run of several blocks ending the file", "a" + longRun, "a"},
        {"line feed as the last byte of a block", toEdge + "\n" + text(kBlock) + "\n", toEdge + text(kBlock)},
        {"line feed as the first byte of a block", text(kBlock) + "\nb\n", text(kBlock) + "b"},
        {"carriage return and line feed split by a block edge", toEdge + "\r\n" + "b\r\n", toEdge + "b"},
        {"signature line of several blocks left out", "# SIGNATURE" + text(3 * kBlock) + "\nz", "z"},
        {"signature line split by a block edge left out",
         text(kBlock - 6) + "\n# SIGNATURE: x\ny", text(kBlock - 6) + "y"},
        {"near signature line split by a block edge hashed",
         text(kBlock - 6) + "\n# SIGNATURX\n# SIGNATUR", text(kBlock - 6) + "# SIGNATURX# SIGNATUR"},
        {"blanks after a split signature prefix",
         text(kBlock - 4) + "\n# S" + mixedBlanks(kBlock) + "IGNATURE\n" + "# S" + longRun + "\n",
         text(kBlock - 4) + "# S" + mixedBlanks(kBlock) + "IGNATURE" + "# S"},
    };
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = check(c.content);
        EXPECT_EQ(run.check.digest, md5sum(c.hashed));
    }
}

// Header lines of any length follow one rule: the last entry of a tag wins,
// its tag and value end at their first NUL, and each keeps at most its first
// kMaxHeaderTextBytes. The cases put NULs, ": " and white space on both sides
// of that limit and of the block edges.
TEST_F(FirmwareCheckTest, LongHeaderLinesFollowTheRules)
{
    constexpr int limit = firmware_image::kMaxHeaderTextBytes;
    const QByteArray nul(1, '\0');
    const QByteArray head = "# FIRMWARE_NAME: old\n";
    const QByteArray tail = "# VERSION_MAJOR: 7\n";
    // What a matching SIGNATURE holds: only signature lines come between head and tail.
    const QByteArray digest = md5sum("# FIRMWARE_NAME: old# VERSION_MAJOR: 7").toLatin1();
    const QString digestText = QString::fromLatin1(digest);
    const QByteArray longText = text(limit + 100);
    const QString longKept = QString::fromLatin1(longText.left(limit));
    const QByteArray innerRun = "v" + mixedBlanks(3 * kBlock) + "w";
    const QByteArray tagRun = mixedBlanks(limit + 5);
    // A kept text is its first limit bytes, read as Latin-1.
    const auto kept = [](const QByteArray& bytes) { return QString::fromLatin1(bytes.left(limit)); };
    // fw_name stays "old" unless a FIRMWARE_NAME entry comes after the head's, and a result of 0
    // needs the last SIGNATURE entry to equal the digest.
    const struct {
        const char* name;
        QByteArray lines; // between head and tail
        std::vector<Entry> entries;
        QString fw_name;
        QString fw_signature;
        int result;
    } cases[] = {
        // A value ends at its first NUL, wherever that lies.
        {"NUL and 10 bytes after a matching signature", "# SIGNATURE: " + digest + nul + text(10) + "\n",
         {{"SIGNATURE", digestText}}, "old", digestText, 0},
        {"NUL and 1 MiB after a matching signature", "# SIGNATURE: " + digest + nul + text(limit) + "\n",
         {{"SIGNATURE", digestText}}, "old", digestText, 0},
        {"NUL before the limit", "# FIRMWARE_NAME: new" + nul + longText + "\n", {{"FIRMWARE_NAME", "new"}},
         "new", "", -1},
        {"NUL right after the limit", "# FIRMWARE_NAME: " + text(limit) + nul + text(10) + "\n",
         {{"FIRMWARE_NAME", kept(text(limit))}}, kept(text(limit)), "", -1},
        {"NUL past the limit", "# FIRMWARE_NAME: " + longText + nul + "x\n", {{"FIRMWARE_NAME", longKept}},
         longKept, "", -1},
        // The last entry of a tag wins, whatever its length; a longer value keeps its start.
        {"over-long name after a short one", "# FIRMWARE_NAME: new" + longText + "\n",
         {{"FIRMWARE_NAME", kept("new" + longText)}}, kept("new" + longText), "", -1},
        {"short name after an over-long one", "# FIRMWARE_NAME: " + longText + "\n# FIRMWARE_NAME: new\n",
         {{"FIRMWARE_NAME", longKept}, {"FIRMWARE_NAME", "new"}}, "new", "", -1},
        {"value of exactly the limit kept whole", "# FIRMWARE_NAME: " + text(limit) + " \t\n",
         {{"FIRMWARE_NAME", kept(text(limit))}}, kept(text(limit)), "", -1},
        {"value with a blank run of several blocks", "# FIRMWARE_NAME: " + innerRun + " \n",
         {{"FIRMWARE_NAME", kept(innerRun)}}, kept(innerRun), "", -1},
        {"over-long signature after a matching one",
         "# SIGNATURE: " + digest + "\n# SIGNATURE: " + longText + "\n",
         {{"SIGNATURE", digestText}, {"SIGNATURE", longKept}}, "old", longKept, -1},
        {"matching signature after an over-long one",
         "# SIGNATURE: " + longText + "\n# SIGNATURE: " + digest + "\n",
         {{"SIGNATURE", longKept}, {"SIGNATURE", digestText}}, "old", digestText, 0},
        // The tag follows the same rule, wherever its ": " lies.
        {"': ' past the limit after white space", "# SIGNATURE" + tagRun + ": " + digest + "\n",
         {{"SIGNATURE", digestText}}, "old", digestText, 0},
        {"tag cut at a NUL, ': ' past the limit", "# SIGNATURE" + nul + longText + ": " + digest + "\n",
         {{"SIGNATURE", digestText}}, "old", digestText, 0},
        {"white space of over a MiB around a tag",
         "# " + tagRun + "FIRMWARE_NAME" + tagRun + ": new\n", {{"FIRMWARE_NAME", "new"}}, "new", "", -1},
        {"over-long tag keeps its start", "# " + longText + ": v\n", {{longKept, "v"}}, "old", "", -1},
        {"white space inside an over-long tag", "# FIRMWARE" + tagRun + "_NAME: new\n",
         {{kept("FIRMWARE" + tagRun), "new"}}, "old", "", -1},
        {"': ' of a value past the limit only", "# FIRMWARE_NAME:" + longText + ": new\n",
         {{kept("FIRMWARE_NAME:" + longText), "new"}}, "old", "", -1},
        {"longer tag that begins with SIGNATURE", "# SIGNATURE_OLD" + tagRun + ": " + digest + "\n",
         {{"SIGNATURE_OLD", digestText}}, "old", "", -1},
        {"no ': ' at all", "# SIGNATURE" + tagRun + ":" + digest + "\n", {}, "old", "", -1},
    };
    // With no ': ' there is no entry, and a SIGNATURE_OLD entry sets no signature, so both of
    // those cases give -1; fw_version "7.. " is the tail's major with empty minor, build and
    // suffix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = check(head + c.lines + tail);
        // Every run reports the head's entry first and the tail's last, around the case's own.
        std::vector<Entry> entries{{"FIRMWARE_NAME", "old"}};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        entries.emplace_back("VERSION_MAJOR", "7");
        EXPECT_EQ(run.entries, entries);
        EXPECT_EQ(run.check.info.fw_name, c.fw_name);
        EXPECT_EQ(run.check.info.fw_signature, c.fw_signature);
        EXPECT_EQ(run.check.result, c.result);
        // The line after it is read as ever.
        EXPECT_EQ(run.check.info.fw_version, "7.. ");
    }
}

// Over-long values joined in fw_version and fw_tag, each kept to its start.
TEST_F(FirmwareCheckTest, LongHeaderValuesJoinedInTheDisplayStrings)
{
    constexpr int limit = firmware_image::kMaxHeaderTextBytes;
    const QByteArray longText = text(limit + 10);
    const QString kept = QString::fromLatin1(longText.left(limit));
    // VERSION_MAJOR twice: the later, over-long value wins, yet both entries are reported, five in
    // all.
    const Outcome versions = check("# VERSION_MAJOR: 1\n"
                                   "# VERSION_MAJOR: " + longText + "\n"
                                   "# VERSION_MINOR: " + longText + "\n"
                                   "# VERSION_BUILD: " + longText + "\n"
                                   "# VERSION_YEAR: 2024\n");
    // No suffix, so fw_version ends in a blank; no month or day, so the tag ends in 00_00.
    EXPECT_EQ(versions.check.info.fw_version, kept + "." + kept + "." + kept + " ");
    EXPECT_EQ(versions.check.info.fw_tag, "FIRMWARE_V" + kept + "_" + kept + "_" + kept + "_2024_00_00");
    EXPECT_EQ(versions.entries.size(), 5u);
}

// A signature line is never hashed, however long, and the lines around it are.
TEST_F(FirmwareCheckTest, LongSignatureLinesStayOutOfTheDigest)
{
    const QByteArray longText = text(firmware_image::kMaxHeaderTextBytes + 10);
    // The third line has two blanks after #, so it is hashed whole, long value and all, apart from
    // its trailing blank.
    const DigestCase cases[] = {
        {"over-long value", "a\n# SIGNATURE: " + longText + "\r\nb\n", "ab"},
        {"': ' past the limit", "a\n# SIGNATURE" + mixedBlanks(3 * kBlock) + longText + ": x\nb", "ab"},
        {"over-long line that is no signature line", "a\n#  SIGNATURE: " + longText + " \nb\n",
         "a#  SIGNATURE: " + longText + "b"},
    };
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.content).check.digest, md5sum(c.hashed));
    }
}

struct EntryCase {
    const char* name;
    QByteArray content;
    std::vector<Entry> entries;
    QString fw_name;
};

TEST_F(FirmwareCheckTest, HeaderEntries)
{
    // A value that is empty after trimming makes no entry, so the earlier one stays; a BOM before
    // # makes the line an ordinary one, and only the upper-case FIRMWARE_NAME tag fills fw_name.
    const EntryCase cases[] = {
        {"entry without a value is none, the earlier value stays",
         "# FIRMWARE_NAME: first\n# FIRMWARE_NAME:\n# FIRMWARE_NAME:   \n",
         {{"FIRMWARE_NAME", "first"}},
         "first"},
        {"last entry wins",
         "# FIRMWARE_NAME: a\n# FIRMWARE_NAME: b\n",
         {{"FIRMWARE_NAME", "a"}, {"FIRMWARE_NAME", "b"}},
         "b"},
        {"no blank after # or no tag", "#FIRMWARE_NAME: x\n# : x\n", {}, ""},
        {"blank tag", "#  : x\n", {{"", "x"}}, ""},
        {"one-letter tag", "# X: y\n", {{"X", "y"}}, ""},
        {"tag trimmed", "#    FIRMWARE_NAME   : x\n", {{"FIRMWARE_NAME", "x"}}, "x"},
        {"lowercase tag traced, not stored", "# firmware_name: x\n", {{"firmware_name", "x"}}, ""},
        {"value cut at its first colon and blank only",
         "# FIRMWARE_NAME: a: b\n",
         {{"FIRMWARE_NAME", "a: b"}},
         "a: b"},
        {"colon without blank stays in the tag", "# FIRMWARE_NAME:x: y\n", {{"FIRMWARE_NAME:x", "y"}}, ""},
        {"two blanks give a leading blank", "# FIRMWARE_NAME:  x\n", {{"FIRMWARE_NAME", " x"}}, " x"},
        {"value trimmed at its end with the line",
         "# FIRMWARE_NAME: x y \t\r\n",
         {{"FIRMWARE_NAME", "x y"}},
         "x y"},
        {"bytes above 0x7F read as Latin-1",
         "# FIRMWARE_NAME: caf\xe9 \x80\xff\n",
         {{"FIRMWARE_NAME", QString::fromUtf8("caf\u00e9 \u0080\u00ff")}},
         QString::fromUtf8("caf\u00e9 \u0080\u00ff")},
        {"NUL ends the value", QByteArray("# FIRMWARE_NAME: ab\0cd\n", 23), {{"FIRMWARE_NAME", "ab"}}, "ab"},
        {"NUL ends the tag before trimming",
         QByteArray("# FIRMWARE_NAME \0x: v\n", 22),
         {{"FIRMWARE_NAME", "v"}},
         "v"},
        {"value longer than any read buffer",
         "# FIRMWARE_NAME: " + QByteArray(100000, 'v') + " \n",
         {{"FIRMWARE_NAME", QString(100000, 'v')}},
         QString(100000, 'v')},
        {"UTF-8 BOM makes an ordinary line", "\xEF\xBB\xBF# FIRMWARE_NAME: x\n", {}, ""},
        {"signature line with a value is an entry", "# SIGNATURE_OLD: x\n", {{"SIGNATURE_OLD", "x"}}, ""},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = check(c.content);
        EXPECT_EQ(run.entries, c.entries);
        EXPECT_EQ(run.check.info.fw_name, c.fw_name);
        EXPECT_TRUE(run.check.info.fw_signature.isEmpty());
    }
}

struct DisplayCase {
    const char* name;
    QByteArray content;
    QString fw_version;
    QString fw_tag;
    QString fw_date;
};

TEST_F(FirmwareCheckTest, DisplayStrings)
{
    // The tag orders its fields major, minor, build, year, month, day, while fw_date is
    // day.month.year; with nothing given, month and day show as 00 and the year as empty.
    const DisplayCase cases[] = {
        {"records only", ":00000001FF\n", ".. ", "FIRMWARE_V____00_00", "00.00."},
        {"one empty line", "\n", ".. ", "FIRMWARE_V____00_00", "00.00."},
        {"app flags and unknown or lowercase tags shown nowhere",
         "# APP_FLAGS: 7\n# version_major: 1\n# VERSION: 2\n", ".. ", "FIRMWARE_V____00_00", "00.00."},
        {"no suffix keeps the blank", "# VERSION_MAJOR: 1\n# VERSION_MINOR: 4\n# VERSION_BUILD: 27\n",
         "1.4.27 ", "FIRMWARE_V1_4_27__00_00", "00.00."},
        {"trimmed tag counts", "#    VERSION_MAJOR   : 3\n", "3.. ", "FIRMWARE_V3____00_00", "00.00."},
        {"one digit padded, three cut to the last two",
         "# VERSION_DAY: 7\n# VERSION_MONTH: 123\n# VERSION_YEAR: 2024\n", ".. ", "FIRMWARE_V___2024_23_07",
         "07.23.2024"},
        {"two digits kept", "# VERSION_DAY: 12\n# VERSION_MONTH: 11\n", ".. ", "FIRMWARE_V____11_12",
         "12.11."},
        {"padding counts characters, not digits", "# VERSION_DAY:  5\n", ".. ", "FIRMWARE_V____00_ 5",
         " 5.00."},
    };
    for (const DisplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FirmwareImageInfo info = check(c.content).check.info;
        EXPECT_EQ(info.fw_version, c.fw_version);
        EXPECT_EQ(info.fw_tag, c.fw_tag);
        EXPECT_EQ(info.fw_date, c.fw_date);
    }
}

// Records alone give no entries and no signature, so the result is -1 with the tag of empty
// fields.
TEST_F(FirmwareCheckTest, NoHeaderEntriesFails)
{
    const Outcome run = check(":0400000001020304F2\r\n:00000001FF\r\n");
    EXPECT_EQ(run.check.result, -1);
    EXPECT_TRUE(run.entries.empty());
    EXPECT_EQ(run.check.info.fw_version, ".. ");
    EXPECT_EQ(run.check.logLines,
              QStringList({"Invalid Hash detected\n", "Version Tag: FIRMWARE_V____00_00\n"}));
}

TEST_F(FirmwareCheckTest, OnlyAMatchingSignatureIsIntact)
{
    // The signature line is not hashed, so the file's hashed bytes are empty and its digest is
    // that of no bytes at all.
    const Outcome run = check("# SIGNATURE: " + md5sum("").toLatin1() + "\n");
    EXPECT_EQ(run.check.result, 0);
    EXPECT_EQ(run.entries, (std::vector<Entry>{{"SIGNATURE", md5sum("")}}));
    EXPECT_EQ(run.check.logLines, QStringList{"Version Tag: FIRMWARE_V____00_00\n"});
}

TEST_F(FirmwareCheckTest, NoLineReadLeavesAllEmpty)
{
    // An empty file reads no line at all, unlike a file of one empty line, which gives the
    // ____00_00 tag.
    const std::pair<const char*, QString> cases[] = {
        {"empty file", write("")},
        {"missing file", path("missing.hex")},
        {"folder", QDir::tempPath()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const Outcome run = checkPath(c.second);
        EXPECT_EQ(run.check.result, -1);
        expectAllEmpty(run.check.info);
        EXPECT_TRUE(run.entries.empty());
        EXPECT_EQ(run.check.logLines, kUnreadLog);
    }
}

// The path can name something else by the time the check opens it than when
// it was chosen: what was opened decides, and only a regular file is read.
TEST_F(FirmwareCheckTest, NothingButARegularFileIsOpened)
{
    // A FIFO with no writer would keep an open for reading waiting, a link to /dev/zero would give
    // bytes without end, and a socket file cannot be opened for reading.
    const QString fifo = path("fifo.hex");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0); // no writer ever comes
    const QString deviceLink = path("zero.hex");
    ASSERT_TRUE(QFile::link("/dev/zero", deviceLink));
    const QString socketPath = path("socket.hex");
    ASSERT_TRUE(makeSocketFile(QFile::encodeName(socketPath).toStdString()));
    for (const QString& target : {fifo, deviceLink, socketPath}) {
        SCOPED_TRACE(target.toStdString());
        // A check that waits for ever is ended by the alarm in a child process.
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            alarm(60);
            // The check runs in the child, so only the exit code carries the outcome: gtest
            // failures there would not reach the parent, and _exit skips the exit handlers copied
            // from it.
            const FirmwareCheck check = checkFirmwareFile(target, {});
            const bool ok = check.result == -1 && check.info.fw_tag.isEmpty() && check.logLines == kUnreadLog;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        // Death by SIGALRM leaves WIFEXITED false, which marks a hang.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the check did not return";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(FirmwareCheckRead, StopsAtAFailingRead)
{
    // The loopback device has no speed: its size is not zero but reading it fails.
    const QString failing = "/sys/class/net/lo/speed";
    {
        QFile probe(failing);
        // The test needs a file that opens and does not report its end, yet yields an empty line
        // with an error set; otherwise it is skipped.
        if (!probe.open(QIODevice::ReadOnly) || probe.atEnd() || !probe.readLine().isEmpty() ||
            probe.error() == QFileDevice::NoError)
            GTEST_SKIP() << "no file whose reads fail here";
    }
    // A loop that never ends is ended by the alarm in a child process.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(20);
        const FirmwareCheck check = checkFirmwareFile(failing, {});
        const bool ok = check.result == -1 && check.info.fw_tag.isEmpty() && check.logLines == kUnreadLog;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the check did not stop";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HeaderTrace, Text)
{
    EXPECT_EQ(headerTrace("VERSION_DAY", " 5"), "HEADER, tag='VERSION_DAY' value=' 5'");
    EXPECT_EQ(headerTrace("", ""), "HEADER, tag='' value=''");
    // arg() one at a time: a tag holding "%1" takes the value in its place.
    EXPECT_EQ(headerTrace("%1", "v"), "HEADER, tag='v' value='%2'");
}

// make_signed_image

class MakeSignedImageTest : public FirmwareCheckTest {
protected:
    struct Result {
        // Stays -1 when the tool did not finish normally.
        int exitCode = -1;
        QByteArray out;
    };

    static Result runTool(const QStringList& arguments)
    {
        QProcess tool;
        tool.start(MAKE_SIGNED_IMAGE_PATH, arguments);
        Result result;
        // Thirty seconds at most; a crash or a timeout is recorded as a failure and returns the
        // default Result.
        if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "make_signed_image did not run: " << tool.errorString().toStdString();
            return result;
        }
        result.exitCode = tool.exitCode();
        result.out = tool.readAllStandardOutput();
        return result;
    }

    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        return file.readAll();
    }

    static QStringList exampleOptions()
    {
        // The same values as the header lines of kExampleBody, so the tool's output can be
        // compared with the worked example.
        return {"--name",         "Example image",
                "--major",        "1",
                "--minor",        "4",
                "--build",        "27",
                "--day",          "5",
                "--month",        "9",
                "--year",         "2024",
                "--suffix",       "beta",
                "--build-string", "nightly",
                "--app-flags",    "0"};
    }
};

TEST_F(MakeSignedImageTest, WritesTheWorkedExample)
{
    const QString in = write(":0400000001020304F2\n:00000001FF\n", "in.hex");
    const QString out = path("out.hex");
    const Result result = runTool(exampleOptions() << in << out);
    ASSERT_EQ(result.exitCode, 0);
    // The tool prints the digest it signed with, then writes the header lines in the order of
    // kExampleBody, the records, and the signature line last, all with CR LF.
    EXPECT_EQ(result.out, exampleDigest().toLatin1() + "\n");
    EXPECT_EQ(readAll(out), joined(kExampleBody + Lines{exampleSignatureLine()}, "\r\n"));

    const Outcome run = checkPath(out);
    EXPECT_EQ(run.check.result, 0);
    expectExampleInfo(run.check.info, exampleDigest());
}

TEST_F(MakeSignedImageTest, OutputPassesTheCheck)
{
    QByteArray manyRecords;
    for (int i = 0; i < 4000; ++i)
        manyRecords += ":10" + QByteArray::number(i * 16, 16).rightJustified(4, '0') +
                       "000102030405060708090A0B0C0D0E0F00\n";
    const struct {
        const char* name;
        QByteArray input;
        QStringList options;
    } cases[] = {
        {"messy line ends",
         "\r\n:0400000001020304F2 \t\r\n\n:00000001FF",
         {"--name", "x", "--suffix", "a b "}},
        {"signed image signed again",
         joined(kExampleBody + Lines{exampleSignatureLine()}, "\r\n"),
         {"--major", "2", "--name", "again"}},
        {"no header options", ":00000001FF\n", {}},
        {"bytes above 0x7F in a value", ":00000001FF\n", {"--name", QString::fromLatin1("caf\xe9")}},
        {"many records", manyRecords, {"--year", "2031"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = path("out.hex");
        // Removing the output first keeps a file from an earlier case from passing this one.
        QFile::remove(out);
        const Result result = runTool(QStringList(c.options) << write(c.input, "in.hex") << out);
        ASSERT_EQ(result.exitCode, 0);
        const Outcome run = checkPath(out);
        EXPECT_EQ(run.check.result, 0);
        // Exactly one signature line: a signed input's old one is not carried over.
        EXPECT_EQ(readAll(out).count("# SIGNATURE"), 1);
    }
}

TEST_F(MakeSignedImageTest, SignedAgainTakesOnlyTheNewHeader)
{
    const QString in = write(joined(kExampleBody + Lines{exampleSignatureLine()}, "\n"), "in.hex");
    const QString out = path("out.hex");
    ASSERT_EQ(runTool({"--major", "2", "--name", "again", in, out}).exitCode, 0);
    // Three entries: the two new header lines and the new signature; the old header is gone.
    EXPECT_EQ(checkPath(out).entries.size(), 3u);
    EXPECT_EQ(checkPath(out).check.info.fw_version, "2.. ");
}

TEST_F(MakeSignedImageTest, RefusesBadInput)
{
    const struct {
        const char* name;
        QByteArray input;
        QStringList options;
    } cases[] = {
        {"unknown option", ":00000001FF\n", {"--colour", "red"}},
        {"option without a value", ":00000001FF\n", {"--name"}},
        {"value with a line end", ":00000001FF\n", {"--name", "a\nb"}},
        {"line that is no record", ":00000001FF\nhello\n", {}},
        {"no records", "# FIRMWARE_NAME: x\n\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = path("out.hex");
        const Result result = runTool(QStringList(c.options) << write(c.input, "in.hex") << out);
        EXPECT_NE(result.exitCode, 0);
        // Each refusal must leave no output file behind.
        EXPECT_FALSE(QFile::exists(out));
    }
    // A missing input, then an input with no output path.
    EXPECT_NE(runTool({path("missing.hex"), path("out.hex")}).exitCode, 0);
    EXPECT_NE(runTool({write(":00000001FF\n", "in.hex")}).exitCode, 0);
    EXPECT_FALSE(QFile::exists(path("out.hex")));
}

} // namespace
