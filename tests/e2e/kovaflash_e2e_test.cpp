// What a user sees: the real dialog, an image chosen in its file dialog, and
// Start Update against the box program in another process, with the worker
// sleeping real seconds. The box's programmed memory must be the image's data.
#include "box_process.h"
#include "gui_support.h"
#include "updater_dialog.h"

#include <hexfile/intel_hex_reader.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Memory = std::map<std::uint32_t, std::uint8_t>;

// The data is placed at this address when made Intel HEX and shifted back by it when read back, so
// the expected memory starts here.
constexpr std::uint32_t kBase = 0x08000000;

// Runs srec_cat to completion; false if it does not finish within 30 s, crashes or exits non-zero,
// with its standard error logged.
bool runSrecCat(const QStringList& arguments)
{
    QProcess tool;
    tool.start(SREC_CAT_PATH, arguments);
    const bool ok = tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit &&
                    tool.exitCode() == 0;
    if (!ok)
        qWarning() << "srec_cat" << arguments << "failed:" << tool.readAllStandardError();
    return ok;
}

} // namespace

class KovaflashEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void updateThroughTheDialog()
    {
        guitest::TestFolder folder;
        QVERIFY(folder.isValid());
        // Relative paths used by the dialog resolve inside the test's folder.
        QVERIFY(QDir::setCurrent(folder.path()));
        guitest::MessageLog log;

        // The image: random bytes made Intel HEX by srec_cat, then signed.
        std::mt19937 generator(7);
        // A fixed seed gives the same 20000 bytes on each run; with 32-byte output blocks srec_cat
        // writes 625 data records.
        QByteArray bytes(20000, '\0');
        for (char& c : bytes)
            c = static_cast<char>(generator());
        QFile data(folder.file("data.bin"));
        QVERIFY(data.open(QIODevice::WriteOnly));
        data.write(bytes);
        data.close();
        // QString::number gives the offset in decimal, 134217728.
        QVERIFY(runSrecCat({folder.file("data.bin"), "-binary", "-offset", QString::number(kBase),
                            "-o", folder.file("plain.hex"), "-intel", "-output_block_size=32"}));
        const QString image = folder.file("firmware.hex");
        const QString signature = guitest::signImage(
            folder.file("plain.hex"), image,
            {"--name", "E2E", "--major", "2", "--minor", "0", "--build", "1", "--day", "31", "--month",
             "12", "--year", "2023", "--suffix", "rc", "--build-string", "b42"});
        QVERIFY(!signature.isEmpty());
        // The signed hex file's size in bytes, not the 20000 data bytes: the progress bar is
        // expected to count file bytes.
        const int size = static_cast<int>(QFileInfo(image).size());

        const QString ready = folder.file("ready");
        const QString dump = folder.file("dump.hex");
        boxtest::BoxProcess box;
        // --dump names the file the box's memory is written to; it is read back once the box has
        // ended.
        QVERIFY(box.start(BOXSIM_PATH,
                          {"--bus", folder.busDir().toStdString(), "--name", "box0", "--ready-file",
                           ready.toStdString(), "--dump", dump.toStdString()},
                          ready.toStdString()));

        UpdaterDialog dialog;
        guitest::DialogParts parts(dialog);
        QVERIFY(parts.complete());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // One box on the bus, so the dialog lists exactly one device.
        QCOMPARE(parts.deviceNames(), QStringList{"MERO28B #0"});

        guitest::ModalResponder responder;
        // Queued before the click, since the file dialog the click opens is modal; the checks
        // after it confirm the answer was used and nothing is left queued.
        responder.chooseFile(image);
        QTest::mouseClick(parts.selectHex, Qt::LeftButton);
        QCOMPARE(responder.problems(), QStringList());
        QCOMPARE(responder.pending(), 0);
        QCOMPARE(parts.fileName->text(), image);
        // Each value follows from the signing arguments: major, minor and build with the suffix
        // give "2.0.1 rc", day, month and year give the date, and the build string is b42.
        QCOMPARE(parts.values(), (QStringList{"E2E", "2.0.1 rc", "31.12.2023, BUILD: b42", signature}));

        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(parts.update, Qt::LeftButton);
        // The bound only stops a hang: the run takes its 13 s and what the machine adds.
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QtDebugMsg, "UpdaterDialog::done ()"), 1, 180000);
        const qint64 took = clock.elapsed();
        // The 13 whole seconds of the worker's own pauses were slept; the lines
        // below tell which pauses there were.
        QVERIFY2(took >= 13000, qPrintable(QString::number(took)));

        QCOMPARE(parts.logLines(),
                 QStringList({"Version Tag: FIRMWARE_V2_0_1_2023_12_31", ""}) + guitest::kWorkerSuccessLines);
        QCOMPARE(parts.progress->maximum(), size);
        QCOMPARE(parts.progress->value(), size);
        QCOMPARE(parts.buttons(), (QList<bool>{true, false, true}));

        // Ended before the dump is read, so the dump is complete.
        QCOMPARE(box.terminate(), 0);

        // The dump, read by the project's reader; the image, read by srec_cat.
        Memory programmed;
        IntelHexReader reader(dump.toUtf8().constData());
        reader.userData = &programmed;
        // Each record's bytes go into the map one address at a time; returning 0 lets the reader
        // go on.
        reader.callback = [](void* user, std::uint32_t address, int length, const std::uint8_t* b) {
            auto& memory = *static_cast<Memory*>(user);
            for (int i = 0; i < length; ++i)
                memory[address + static_cast<std::uint32_t>(i)] = b[i];
            return 0;
        };
        QCOMPARE(reader.run(), 0);
        // The negative offset shifts the data back to address 0, so an equal back.bin shows that
        // the signed image carries the data unchanged.
        QVERIFY(runSrecCat({image, "-intel", "-offset", "-" + QString::number(kBase), "-o",
                            folder.file("back.bin"), "-binary"}));
        QFile back(folder.file("back.bin"));
        QVERIFY(back.open(QIODevice::ReadOnly));
        const QByteArray imageBytes = back.readAll();
        QCOMPARE(imageBytes, bytes);
        Memory expected;
        for (int i = 0; i < imageBytes.size(); ++i)
            expected[kBase + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(imageBytes[i]);
        // Equal sizes first, so std::mismatch never runs past expected's end; it compares address
        // and byte pairs, so both must match.
        QCOMPARE(programmed.size(), expected.size());
        const auto mismatch = std::mismatch(programmed.begin(), programmed.end(), expected.begin());
        QVERIFY2(mismatch.first == programmed.end(),
                 qPrintable(QString("first difference at 0x%1").arg(mismatch.first->first, 8, 16, QChar('0'))));
    }
};

// Supplies main() to run the slots; the .moc include holds the Q_OBJECT code for a class defined
// in a .cpp file.
QTEST_MAIN(KovaflashEndToEndTest)
#include "kovaflash_e2e_test.moc"
