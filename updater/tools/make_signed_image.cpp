// make_signed_image: writes a firmware image that checkFirmwareFile accepts,
// from an Intel HEX file and header values given as options.
#include "firmware_check.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Pairs a command-line option with the tag of the header line it writes. For example, "--major 3"
// gives "# VERSION_MAJOR: 3".
struct Option {
    const char* name;
    const char* tag;
};

// This is the table tagFor searches, so an option missing from it is reported as unknown.
const Option kOptions[] = {
    {"--name", "FIRMWARE_NAME"},  {"--major", "VERSION_MAJOR"},   {"--minor", "VERSION_MINOR"},
    {"--build", "VERSION_BUILD"}, {"--day", "VERSION_DAY"},       {"--month", "VERSION_MONTH"},
    {"--year", "VERSION_YEAR"},   {"--suffix", "VERSION_SUFFIX"}, {"--build-string", "BUILD_STRING"},
    {"--app-flags", "APP_FLAGS"},
};

void usage(std::FILE* to)
{
    std::fputs("usage: make_signed_image [--name N] [--major N] [--minor N] [--build N]\n"
               "         [--day N] [--month N] [--year N] [--suffix S] [--build-string S]\n"
               "         [--app-flags N] in.hex out.hex\n"
               "Writes one header line per option, in the order given (an empty value\n"
               "writes none), then the records of in.hex (its comment and blank lines\n"
               "are dropped, so a signed image can be signed again), then the signature.\n"
               "Lines end in CRLF. Prints the signature.\n",
               to);
}

// Finds the option by exact string match and returns null for an unknown name, which main rejects.
const char* tagFor(const char* option)
{
    for (const Option& o : kOptions) {
        if (std::strcmp(o.name, option) == 0)
            return o.tag;
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    // Option values are taken as raw bytes: the check reads them as Latin-1.
    std::vector<QByteArray> headerLines;
    std::vector<const char*> paths;
    // Options and paths may be mixed in any order. Any argument that does not start with "--"
    // counts as a path.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strncmp(arg, "--", 2) != 0) {
            paths.push_back(arg);
            continue;
        }
        const char* tag = tagFor(arg);
        // The value is always the next argument, so an option given last on the line is reported
        // as having no value.
        if (!tag || i + 1 >= argc) {
            std::fprintf(stderr, "make_signed_image: %s '%s'\n", tag ? "no value for" : "unknown option",
                         arg);
            usage(stderr);
            return 2;
        }
        const QByteArray value(argv[++i]);
        // A line end inside a value would split its header into more than one line.
        if (value.contains('\n') || value.contains('\r')) {
            std::fprintf(stderr, "make_signed_image: the value of %s holds a line end\n", arg);
            return 2;
        }
        // Each non-empty value adds its own line, so an option given twice writes two header
        // lines.
        if (!value.isEmpty())
            headerLines.push_back(QByteArray("# ") + tag + ": " + value);
    }
    // The first path is the input HEX file and the second is the output.
    if (paths.size() != 2) {
        usage(stderr);
        return 2;
    }

    QFile in(QString::fromLocal8Bit(paths[0]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "make_signed_image: cannot open %s: %s\n", paths[0],
                     qPrintable(in.errorString()));
        return 1;
    }
    // Left without commit(), the output is dropped on any error below.
    QSaveFile out(QString::fromLocal8Bit(paths[1]));
    if (!out.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "make_signed_image: cannot create %s: %s\n", paths[1],
                     qPrintable(out.errorString()));
        return 1;
    }
    // The digest takes in every written line in order: the header lines, then the records.
    firmware_image::ImageDigest digest;
    // Each line is trimmed as the check trims it, so both hash the same bytes.
    const auto writeLine = [&](QByteArray line) {
        firmware_image::trimLineEnd(line);
        digest.addLine(line);
        out.write(line + "\r\n");
    };
    for (const QByteArray& line : headerLines)
        writeLine(line);

    // Skipped comment and blank lines are counted too, so an error names the line's position in
    // the input file itself.
    int lineNumber = 0;
    int records = 0;
    bool allRecords = true;
    const bool readAll = firmware_image::readTrimmedLines(in, [&](const QByteArray& line) {
        ++lineNumber;
        // After the first bad line, later lines are read but ignored. Dropping '#' lines keeps an
        // earlier signature out of the new digest.
        if (!allRecords || line.isEmpty() || line.startsWith('#'))
            return;
        if (!line.startsWith(':')) {
            std::fprintf(stderr, "make_signed_image: %s:%d is no Intel HEX record\n", paths[0], lineNumber);
            allRecords = false;
            return;
        }
        writeLine(line);
        ++records;
    });
    // A read error is reported before a bad record, since the reading stopped early.
    if (!readAll) {
        std::fprintf(stderr, "make_signed_image: cannot read %s: %s\n", paths[0],
                     qPrintable(in.errorString()));
        return 1;
    }
    if (!allRecords)
        return 1;
    // An input holding only comments and blank lines is refused.
    if (records == 0) {
        std::fprintf(stderr, "make_signed_image: %s holds no Intel HEX record\n", paths[0]);
        return 1;
    }
    const QString signature = digest.hex();
    // hex() is taken before this line is added, so the signature covers only the header lines and
    // records.
    writeLine("# SIGNATURE: " + signature.toLatin1());
    // The results of out.write are not checked, so commit is where any write error surfaces.
    if (!out.commit()) {
        std::fprintf(stderr, "make_signed_image: cannot write %s: %s\n", paths[1],
                     qPrintable(out.errorString()));
        return 1;
    }
    // The signature is printed only once the output file is in place.
    std::printf("%s\n", qPrintable(signature));
    return 0;
}
