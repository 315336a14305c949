// Throughput of checkFirmwareFile, the header and signature check that runs
// before every update, on a large generated signed image (header entries,
// 16 MiB of data in CR LF records, the SIGNATURE line), next to Qt's MD5 of
// the whole file read in large blocks (the hash the check itself uses and
// cannot do without), so the check's own cost beyond hashing, that of taking
// the image line by line, can be read off as the ratio of the two bytes/s
// figures.
//
// firmware_check_once is the same check as a whole process, for timing side
// by side with md5sum.
//
// KOVA_BENCH_SMALL=1 shrinks the image to about 64 KiB of data so that CI can
// run every benchmark once in well under a second. KOVA_BENCH_IMAGE=PATH keeps
// the image at PATH for other programs to read (bench_image.h).

#include "bench_image.h"
#include "bench_main.h"
#include "file_md5.h"
#include "firmware_check.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kHeaderLines[] = {
    "# FIRMWARE_NAME: KOVA40 bench image", "# VERSION_MAJOR: 3",    "# VERSION_MINOR: 12",
    "# VERSION_BUILD: 4711",                "# VERSION_SUFFIX: rc1", "# VERSION_DAY: 7",
    "# VERSION_MONTH: 3",                   "# VERSION_YEAR: 2025",  "# BUILD_STRING: bench",
    "# APP_FLAGS: 0",
};
constexpr int kHeaderEntries = sizeof kHeaderLines / sizeof kHeaderLines[0] + 1; // and the signature
const QString kTag = QStringLiteral("FIRMWARE_V3_12_4711_2025_03_07");

struct Image {
    bench_image::ImageFile file;
    QString path;                // empty until written
    std::uint64_t fileBytes = 0; // the whole text, CR LF included
    QString signature;           // what the SIGNATURE line holds
    QByteArray fileMd5;          // MD5 of the whole file, for the floor
};

Image g_image;

using bench_main::fail;

void removeImage()
{
    g_image.file.remove();
    g_image.path.clear();
}

// The MD5 that signs `text`: every line without its CR LF. The generated lines
// end in exactly CR LF and hold no blank before it, so that is the trimmed line.
QString signatureOf(const std::string& text)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t lineEnd = text.find("\r\n", at);
        hash.addData(text.data() + at, static_cast<int>(lineEnd - at));
        at = lineEnd + 2;
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool writeImage(std::uint64_t dataBytes)
{
    std::string text;
    for (const char* line : kHeaderLines)
        text.append(line).append("\r\n");
    bench_image::appendDataRecords(text, dataBytes);
    g_image.signature = signatureOf(text);
    text.append("# SIGNATURE: ").append(g_image.signature.toStdString()).append("\r\n");
    g_image.fileBytes = text.size();
    const QByteArray whole = QByteArray::fromRawData(text.data(), static_cast<int>(text.size()));
    g_image.fileMd5 = QCryptographicHash::hash(whole, QCryptographicHash::Md5);
    if (!g_image.file.place(text, "firmware_check_bench"))
        return false;
    g_image.path = QString::fromStdString(g_image.file.path());
    return true;
}

void BM_CheckFirmwareFile(benchmark::State& state)
{
    for (auto _ : state) {
        int entries = 0;
        const FirmwareCheck check =
            checkFirmwareFile(g_image.path, [&entries](const QString&, const QString&) { ++entries; });
        // Fast code that skips lines is no win.
        if (check.result != 0 || check.digest != g_image.signature) {
            fail(state, "the image does not check out: digest " + check.digest.toStdString());
            break;
        }
        if (entries != kHeaderEntries || check.info.fw_tag != kTag) {
            fail(state, "header entries differ from the generated image");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_image.fileBytes));
}

// The floor to compare with: all of the file hashed through Qt's MD5, as the
// check hashes.
void BM_QtFileMd5(benchmark::State& state)
{
    for (auto _ : state) {
        if (fileMd5(g_image.path) != g_image.fileMd5) {
            fail(state, "Qt's MD5 of the file differs from that of the generated image");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_image.fileBytes));
}

// All read from the page cache; wall time is what a user waits for.
BENCHMARK(BM_CheckFirmwareFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QtFileMd5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return bench_main::run(argc, argv, writeImage, removeImage, [] {
        benchmark::AddCustomContext("image_file_bytes", std::to_string(g_image.fileBytes));
    });
}
