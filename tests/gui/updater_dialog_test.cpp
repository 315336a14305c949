// The update dialog driven as a user drives it, against simulated boxes on a
// private bus. The worker's whole-second sleeps wait for the boxes to settle
// instead of for the clock, so the log lines of a run are fixed.
#include "bad_record.h"
#include "fifo_with_writer.h"
#include "gui_support.h"
#include "paced_boxes.h"
#include "socket_file.h"
#include "update_thread.h"
#include "updater_dialog.h"

#include <boxsim/box.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextBrowser>
#include <QtTest>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

using namespace std::chrono_literals;

namespace {

// QVERIFY and QCOMPARE inside a helper only return from that helper. This macro stops the calling
// test once a helper has recorded a failure. The do/while(false) wrapper makes it a single
// statement that works after an if without braces.
#define RETURN_IF_FAILED()                                                                         \
    do {                                                                                           \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

// The value labels show this when no image is chosen. There are four of them: name, version, date
// and signature.
const QString kNotAvailable = "n/a";
const QStringList kFourNotAvailable = {kNotAvailable, kNotAvailable, kNotAvailable, kNotAvailable};
// The dialog writes these debug traces. Counting them in the message log tells how many updates
// started and ended, and how often close ran.
const QString kStartTrace = "UpdaterDialog::start ()";
const QString kDoneTrace = "UpdaterDialog::done ()";
const QString kCloseTrace = "UpdaterDialog::close ()";
// Only against a hang: what a test waits for comes by itself.
constexpr int kHangBoundMs = 60000;

// These options are passed to signImage. The tag below follows from them: major 1, minor 4, build
// 27, year 2024, month 09 and day 05 give FIRMWARE_V1_4_27_2024_09_05.
const QStringList kHeaderOptions = {"--name", "Demo firmware", "--major", "1",  "--minor", "4",
                                    "--build", "27", "--day", "5", "--month", "9", "--year", "2024",
                                    "--suffix", "demo", "--build-string", "simulated"};
const QString kHeaderTag = "FIRMWARE_V1_4_27_2024_09_05";

// Returns the names the dialog lists for count boxes. For example, 2 gives "MERO28B #0" and
// "MERO28B #1".
QStringList deviceNames(int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << QString("MERO28B #%1").arg(i);
    return names;
}

// Returns the text of each fragment whose format is an anchor. An empty list means the log holds
// no link.
QStringList anchorsIn(const QTextDocument& document)
{
    QStringList found;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor())
                found << it.fragment().text();
    return found;
}

// A refusal must be a critical QMessageBox titled Error with a single Ok button. Its text must be
// in plain-text format so that paths containing markup show literally.
void verifyErrorBox(const guitest::ModalSeen& seen, const QString& text)
{
    QCOMPARE(seen.className, QString("QMessageBox"));
    QCOMPARE(seen.title, QString("Error"));
    QCOMPARE(seen.text, text);
    QCOMPARE(seen.textFormat, Qt::PlainText);
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(seen.buttonCount, 1);
}

// Sets what the responder answers at the file dialog in selection(). Every value except Valid and
// Cancel leads to a refused file and an error box.
enum class Choice { Valid, Cancel, MissingAtCheck, BadSignature, Unsigned, Empty, Fifo, DeviceLink, Socket };


} // namespace

// Registering Choice as a metatype lets it be used as a QTest data column.
Q_DECLARE_METATYPE(Choice)

class UpdaterDialogTest : public QObject {
    Q_OBJECT

    struct Image {
        // The signed file the dialog is given.
        QString path;
        // The signature signImage returned, which the signature label must show. An empty string
        // means signing failed.
        QString signature;
        // The size of the signed file in bytes. The progress bar's maximum must equal it during an
        // update.
        qint64 size = 0;
        // The content a box's flash must hold after it is updated with this image.
        guitest::Data data;
    };

    // Recreated in init for each test. It also becomes the current folder for the length of the
    // test.
    std::unique_ptr<guitest::TestFolder> folder_;
    std::unique_ptr<guitest::MessageLog> log_;
    boxtest::PacedBoxes boxes_;
    std::unique_ptr<UpdaterDialog> dialog_;
    // Gives each box added in one test its own entry name: box0, box1 and so on. init resets it.
    int boxNumber_ = 0;
    QString startDir_;

    // Every box is placed on this test's bus folder with 30 ms boot and reset delays. The returned
    // reference belongs to boxes_.
    boxsim::Box& addBox(boxsim::BoxConfig config = {})
    {
        config.entryName = "box" + std::to_string(boxNumber_++);
        config.busDir = folder_->busDir().toStdString();
        config.bootDelay = 30ms;
        config.resetDelay = 30ms;
        return boxes_.add(config);
    }

    // A signed image of `bytes` random bytes at 0x08000000; `name` may hold folders.
    Image makeImage(const QString& name, const QStringList& options = kHeaderOptions,
                    std::size_t bytes = 3000, unsigned seed = 1)
    {
        Image image;
        image.path = folder_->file(name);
        image.data = guitest::randomData(0x08000000, bytes, seed);
        // The parent folder is created, so names that contain slashes, markup included, can be
        // written.
        QDir().mkpath(QFileInfo(image.path).absolutePath());
        // The unsigned Intel HEX file is named by seed. Choice::Unsigned relies on this, because
        // it picks "plain-1.hex", the file made here for the default seed.
        const QString plain = folder_->file(QString("plain-%1.hex").arg(seed));
        std::ofstream(plain.toStdString(), std::ios::binary) << boxsim::intelHexOf(image.data);
        // signImage turns the plain file into the signed image and returns its signature. Callers
        // treat an empty result as a failed signing.
        image.signature = guitest::signImage(plain, image.path, options);
        image.size = QFileInfo(image.path).size();
        return image;
    }

    // A copy of `image` with one more header line than its signature covers.
    QString makeTampered(const Image& image, const QString& name)
    {
        QFile in(image.path);
        in.open(QIODevice::ReadOnly);
        QByteArray bytes = in.readAll();
        // The new header line comes before everything the signature covers, so the check reports
        // "Invalid Hash detected". The tag is still read from the original header.
        bytes.prepend("# APP_FLAGS: 1\r\n");
        // cleanPath drops the "./" that a name like "./tfw.hex" leaves, so the path matches the
        // one the dialog writes into its error text.
        const QString path = QDir::cleanPath(folder_->file(name));
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
        return path;
    }

    // The test's dialog, kept by the fixture so that it outlives a worker
    // left running by a failed check.
    UpdaterDialog* makeDialog(bool show = true)
    {
        // Assigning a new dialog deletes any earlier one from the same test.
        dialog_ = std::make_unique<UpdaterDialog>();
        if (show) {
            dialog_->show();
            // A failed exposure is only warned about. The checks that follow reveal whether the
            // dialog was usable.
            if (!QTest::qWaitForWindowExposed(dialog_.get()))
                qWarning("dialog not exposed");
        }
        return dialog_.get();
    }

    // The answer is queued before the click, because the file dialog is modal and the click
    // returns only after it closes. The checks then require that no unexpected window came up,
    // that no queued answer was left unused, and that the file label shows the chosen path.
    void selectImage(guitest::DialogParts& parts, const QString& path)
    {
        guitest::ModalResponder responder;
        responder.chooseFile(path);
        QTest::mouseClick(parts.selectHex, Qt::LeftButton);
        QCOMPARE(responder.problems(), QStringList());
        QCOMPARE(responder.pending(), 0);
        QCOMPARE(parts.fileName->text(), path);
    }

    void runUpdate(guitest::DialogParts& parts)
    {
        // The count is taken first, so the helper also works for a second update in the same test.
        // It then waits for exactly one more "done" trace.
        const int done = log_->count(QtDebugMsg, kDoneTrace);
        QVERIFY(parts.update->isEnabled());
        QTest::mouseClick(parts.update, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(log_->count(QtDebugMsg, kDoneTrace), done + 1, kHangBoundMs);
    }

private slots:
    // The sleeper is installed once for the whole test case, so every worker in every test waits
    // on the boxes instead of on the clock.
    void initTestCase()
    {
        // Every worker that a dialog starts sleeps until the boxes have settled.
        UpdateThread::setDefaultSleeper(boxes_.sleeper());
        // The current folder is recorded so that cleanup can restore it once each test has moved
        // into its own folder.
        startDir_ = QDir::currentPath();
    }
    // Removes the sleeper that initTestCase took from boxes_, once the last test has run.
    void cleanupTestCase() { UpdateThread::setDefaultSleeper({}); }

    void init()
    {
        folder_ = std::make_unique<guitest::TestFolder>();
        QVERIFY(folder_->isValid());
        // The file dialog opens in the current folder: one the test owns.
        QVERIFY(QDir::setCurrent(folder_->path()));
        log_ = std::make_unique<guitest::MessageLog>();
        // Restarts box entry names at box0 for each test.
        boxNumber_ = 0;
    }
    void cleanup()
    {
        // A worker must end before its dialog goes.
        boxes_.release();
        QElapsedTimer clock;
        clock.start();
        // Waits until every start trace has a matching done trace, but no longer than
        // kHangBoundMs.
        while (log_->count(QtDebugMsg, kStartTrace) > log_->count(QtDebugMsg, kDoneTrace) &&
               clock.elapsed() < kHangBoundMs)
            QTest::qWait(10);
        dialog_.reset();
        // Problems are copied out before clear() discards the boxes that recorded them.
        const std::vector<std::string> problems = boxes_.problems();
        boxes_.clear();
        boxes_.reset();
        log_.reset();
        // The old current folder is restored before the test folder is deleted.
        QDir::setCurrent(startDir_);
        folder_.reset();
        // This check comes last, so a box problem fails the test only after the rest of the
        // cleanup has run.
        QVERIFY2(problems.empty(), problems.empty() ? "" : problems.front().c_str());
    }

    void initialState_data()
    {
        QTest::addColumn<int>("boxes");
        QTest::newRow("no box") << 0;
        QTest::newRow("one box") << 1;
        QTest::newRow("three boxes") << 3;
    }
    void initialState()
    {
        QFETCH(int, boxes);
        for (int i = 0; i < boxes; ++i)
            addBox();
        // The dialog is left hidden, which shows that the initial state needs no show event.
        UpdaterDialog& dialog = *makeDialog(false);
        guitest::DialogParts parts(dialog);
        // complete() confirms that every widget the checks below use was found.
        QVERIFY(parts.complete());
        QCOMPARE(parts.fileName->text(), QString());
        QCOMPARE(parts.values(), kFourNotAvailable);
        for (QLabel* value : {parts.name, parts.version, parts.date, parts.signature})
            QCOMPARE(value->textFormat(), Qt::PlainText);
        QCOMPARE(parts.progress->minimum(), 0);
        QCOMPARE(parts.progress->maximum(), 100);
        QCOMPARE(parts.progress->value(), 0);
        // Before an image is chosen, only one of the three buttons is disabled.
        QCOMPARE(parts.buttons(), (QList<bool>{true, false, true}));
        QCOMPARE(parts.deviceNames(), deviceNames(boxes));
        // The first box is current when there is one. An empty list gives -1.
        QCOMPARE(parts.devices->currentIndex(), boxes > 0 ? 0 : -1);
        QCOMPARE(parts.log->toPlainText(), QString());
    }

    void selection_data()
    {
        QTest::addColumn<Choice>("choice");
        QTest::addColumn<bool>("afterValid");
        // Each choice runs twice, once in a fresh dialog and once after a valid image was chosen,
        // which gives 18 rows.
        const std::pair<const char*, Choice> choices[] = {
            {"valid", Choice::Valid},
            {"cancelled", Choice::Cancel},
            {"missing at the check", Choice::MissingAtCheck},
            {"signature mismatch", Choice::BadSignature},
            {"unsigned", Choice::Unsigned},
            {"empty file", Choice::Empty},
            {"FIFO", Choice::Fifo},
            {"link to a device", Choice::DeviceLink},
            {"socket", Choice::Socket},
        };
        for (const auto& choice : choices) {
            QTest::addRow("%s", choice.first) << choice.second << false;
            QTest::addRow("%s after a valid one", choice.first) << choice.second << true;
        }
    }
    void selection()
    {
        QFETCH(Choice, choice);
        QFETCH(bool, afterValid);
        // The image is made for every row. Tampered copies it, and Unsigned uses the plain file it
        // leaves behind.
        const Image image = makeImage("fw.hex");
        QVERIFY(!image.signature.isEmpty());
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        if (afterValid) {
            selectImage(parts, image.path);
            RETURN_IF_FAILED();
        }
        // A refused or cancelled choice must leave the update button and the earlier log as they
        // were.
        const bool updateBefore = parts.update->isEnabled();
        const QStringList linesBefore = parts.logLines();

        QString path = image.path;
        // Lets a check that would wait for a writer through, so that it fails instead of hanging.
        std::optional<FifoWithWriter> fifo;
        // What the dialog shows while a message box is up.
        guitest::ModalResponder responder([&parts] {
            return QStringList{parts.fileName->text()} + parts.values();
        });
        switch (choice) {
        case Choice::Valid:
            responder.chooseFile(path);
            break;
        case Choice::Cancel:
            responder.cancelFileDialog();
            break;
        case Choice::MissingAtCheck:
            // The file goes between the dialog's answer and the dialog's check.
            path = folder_->file("gone.hex");
            QVERIFY(QFile::copy(image.path, path));
            // The callback removes the file after the dialog has answered, so the dialog's own
            // check finds it missing.
            responder.chooseFile(path, [path] { QFile::remove(path); });
            break;
        case Choice::BadSignature:
            path = makeTampered(image, "tampered.hex");
            responder.chooseFile(path);
            break;
        case Choice::Unsigned:
            path = folder_->file("plain-1.hex");
            responder.chooseFile(path);
            break;
        case Choice::Empty:
            path = folder_->file("empty.hex");
            // Opening the file for writing creates it with zero length. The temporary closes it at
            // the end of the line.
            QFile(path).open(QIODevice::WriteOnly);
            responder.chooseFile(path);
            break;
        case Choice::Fifo:
            path = folder_->file("fifo.hex");
            // FifoWithWriter gives the FIFO a writer, so opening it does not block.
            fifo.emplace(path.toStdString());
            responder.chooseFile(path);
            break;
        case Choice::DeviceLink:
            path = folder_->file("zero.hex");
            // The link points to a character device that never ends, so reading it would never
            // finish.
            QVERIFY(QFile::link("/dev/zero", path));
            responder.chooseFile(path);
            break;
        case Choice::Socket:
            path = folder_->file("socket.hex");
            QVERIFY(makeSocketFile(QFile::encodeName(path).toStdString()));
            responder.chooseFile(path);
            break;
        }
        const bool refused = choice != Choice::Valid && choice != Choice::Cancel;
        // A refused file brings up an error box after the file dialog, so an answer for it is
        // queued too.
        if (refused)
            responder.clickMessageBox();
        // The click returns only after every modal window has been answered in turn.
        QTest::mouseClick(parts.selectHex, Qt::LeftButton);
        QCOMPARE(responder.problems(), QStringList());
        QCOMPARE(responder.pending(), 0);

        // The first modal window is always the file dialog, whatever the choice.
        const guitest::ModalSeen& request = responder.seen().at(0);
        QVERIFY(request.className.contains("QFileDialog"));
        QCOMPARE(request.title, QString("Open Firmware Image File"));
        // The file dialog opens in the current folder that init set. The canonical form resolves
        // any links in the temporary path.
        QCOMPARE(request.directory, QDir(folder_->path()).canonicalPath());
        QCOMPARE(request.nameFilters, QStringList{"Wevra3 Hex File (*.hex)"});
        QCOMPARE(request.fileMode, QFileDialog::ExistingFile);

        // Only the lines this selection added are compared.
        QStringList added = parts.logLines().mid(linesBefore.size());
        switch (choice) {
        case Choice::Valid:
            QCOMPARE(parts.fileName->text(), path);
            QCOMPARE(parts.values(), (QStringList{"Demo firmware", "1.4.27 demo",
                                                  "05.09.2024, BUILD: simulated", image.signature}));
            QVERIFY(parts.update->isEnabled());
            // A valid image logs its version tag, followed by an empty line.
            QCOMPARE(added, (QStringList{"Version Tag: " + kHeaderTag, ""}));
            return;
        case Choice::Cancel:
            QCOMPARE(added, QStringList());
            break;
        case Choice::MissingAtCheck:
            verifyErrorBox(responder.seen().at(1), QString("Unable to open file '%1'").arg(path));
            QCOMPARE(added, QStringList());
            break;
        case Choice::BadSignature:
        case Choice::Unsigned:
        case Choice::Empty:
        case Choice::Fifo: // what is no regular file, the check refuses unread
        case Choice::DeviceLink:
        case Choice::Socket: {
            verifyErrorBox(responder.seen().at(1), QString("Not a valid firmware file '%1'").arg(path));
            // The tampered copy keeps its signed header, so it shows the full tag. The unsigned
            // plain file has no header entries, so its tag is built from empty fields. Files that
            // are never read give no tag at all.
            const QString tag = choice == Choice::BadSignature ? kHeaderTag
                                : choice == Choice::Unsigned   ? "FIRMWARE_V____00_00"
                                                               : "";
            QCOMPARE(added, (QStringList{"Invalid Hash detected", "", "Version Tag: " + tag, ""}));
            break;
        }
        }
        if (refused) {
            // Cleared as soon as the file dialog returned, before the message.
            QCOMPARE(responder.seen().at(1).probe, (QStringList{""} + kFourNotAvailable));
        }
        QCOMPARE(parts.fileName->text(), QString());
        QCOMPARE(parts.values(), kFourNotAvailable);
        QCOMPARE(parts.update->isEnabled(), updateBefore);
        // Choosing a file never starts a worker.
        QCOMPARE(log_->count(QtDebugMsg, kStartTrace), 0);
    }

    void markupShownAsText_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("values"); // name, version, date
        QTest::addColumn<QString>("tag");
        // Only name and major are given. The version becomes "1.. " from major 1, an empty minor,
        // an empty build and an empty suffix. The date becomes "00.00., BUILD: " from day and
        // month 00, an empty year and an empty build string.
        QTest::newRow("bold name") << "fw.hex" << QStringList{"--name", "<b>x</b>", "--major", "1"}
                                   << QStringList{"<b>x</b>", "1.. ", "00.00., BUILD: "}
                                   << "FIRMWARE_V1____00_00";
        QTest::newRow("link as version")
            << "fw.hex" << QStringList{"--major", "<a href='http://e'>y</a>", "--build-string", "<i>z</i>"}
            << QStringList{"", "<a href='http://e'>y</a>.. ", "00.00., BUILD: <i>z</i>"}
            << "FIRMWARE_V<a href='http://e'>y</a>____00_00";
        QTest::newRow("path") << "<b>x</b>.hex" << QStringList{"--name", "n"}
                              << QStringList{"n", ".. ", "00.00., BUILD: "} << "FIRMWARE_V____00_00";
        // The slash inside the href makes the first part a folder, so the image lands in a folder
        // whose name is also markup.
        QTest::newRow("link in path") << "<a href='http:/e'>y</a>.hex" << QStringList{"--name", "n"}
                                      << QStringList{"n", ".. ", "00.00., BUILD: "}
                                      << "FIRMWARE_V____00_00";
    }
    void markupShownAsText()
    {
        QFETCH(QString, fileName);
        QFETCH(QStringList, options);
        QFETCH(QStringList, values);
        QFETCH(QString, tag);
        const Image image = makeImage(fileName, options);
        QVERIFY(!image.signature.isEmpty());
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        selectImage(parts, image.path);
        RETURN_IF_FAILED();
        QCOMPARE(parts.values(), values + QStringList{image.signature});
        QCOMPARE(parts.logLines(), (QStringList{"Version Tag: " + tag, ""}));

        // The refusal of a tampered copy beside it: message and pane plain too.
        const QString tampered = makeTampered(image, QFileInfo(fileName).path() + "/t" +
                                                         QFileInfo(fileName).fileName());
        guitest::ModalResponder responder;
        responder.chooseFile(tampered);
        responder.clickMessageBox();
        QTest::mouseClick(parts.selectHex, Qt::LeftButton);
        QCOMPARE(responder.problems(), QStringList());
        QCOMPARE(responder.seen().size(), 2);
        verifyErrorBox(responder.seen().at(1), QString("Not a valid firmware file '%1'").arg(tampered));
        // The first two lines come from the valid selection. The refusal must follow them with
        // plain lines.
        QCOMPARE(parts.logLines().mid(2), (QStringList{"Invalid Hash detected", "", "Version Tag: " + tag, ""}));
        // No fragment of the log may be a link, whatever the paths and values held.
        QCOMPARE(anchorsIn(*parts.log->document()), QStringList());
    }

    // One trace per header entry, in file order, through the debug stream's
    // quoting: in double quotes, with quotes, backslashes and control
    // characters escaped.
    void headerTraces_data()
    {
        // The raw header bytes come before a valid hex body.
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QStringList>("traces");
        QTest::newRow("plain") << QByteArray("# FIRMWARE_NAME: Example image\r\n")
                               << QStringList{R"("HEADER, tag='FIRMWARE_NAME' value='Example image'")"};
        QTest::newRow("quotes and backslashes")
            << QByteArray("# BUILD_STRING: say \"hi\" \\ 'bye'\n")
            << QStringList{R"("HEADER, tag='BUILD_STRING' value='say \"hi\" \\ 'bye''")"};
        QTest::newRow("tab and DEL") << QByteArray("# VERSION_SUFFIX: a\tb\x7f" "c\n")
                                     << QStringList{R"("HEADER, tag='VERSION_SUFFIX' value='a\tb\u007Fc'")"};
        // The single byte 0xE9 is traced as é, so the byte is read as Latin-1.
        QTest::newRow("Latin-1 byte") << QByteArray("# FIRMWARE_NAME: caf\xe9\n")
                                      << QStringList{QString::fromUtf8("\"HEADER, tag='FIRMWARE_NAME' value='caf\xc3\xa9'\"")};
        // Tag and value are trimmed, the tag keeps its lower case, and the value keeps its inner
        // colon.
        QTest::newRow("unknown tag, trimmed, value kept whole")
            << QByteArray("#   firmware_name\t : a: b \n")
            << QStringList{R"("HEADER, tag='firmware_name' value='a: b'")"};
        QTest::newRow("signature entry") << QByteArray("# SIGNATURE: 0123abcd\n")
                                         << QStringList{R"("HEADER, tag='SIGNATURE' value='0123abcd'")"};
        // No trace is written when there is no blank after the "#", when the tag is empty, or when
        // the value is empty.
        QTest::newRow("no entries") << QByteArray("#FIRMWARE_NAME: x\n# : empty tag\n# VERSION_MAJOR: \n")
                                    << QStringList();
        // A data record between the two entries leaves their traces in the order they appear in
        // the file.
        QTest::newRow("file order") << QByteArray("# VERSION_MINOR: 4\n:00000001FF\n# VERSION_MAJOR: 1\n")
                                    << QStringList{R"("HEADER, tag='VERSION_MINOR' value='4'")",
                                                   R"("HEADER, tag='VERSION_MAJOR' value='1'")"};
    }
    void headerTraces()
    {
        QFETCH(QByteArray, header);
        QFETCH(QStringList, traces);
        const QString path = folder_->file("traced.hex");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Appends a four-byte data record with a valid checksum and the end-of-file record, so
        // only the missing signature causes the refusal.
        file.write(header + ":0400000001020304F2\n:00000001FF\n");
        file.close();
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        // The log is cleared after the dialog is built, so only the traces from this selection are
        // counted.
        log_->clear();

        guitest::ModalResponder responder;
        responder.chooseFile(path);
        responder.clickMessageBox(); // unsigned: refused after the check
        QTest::mouseClick(parts.selectHex, Qt::LeftButton);
        QCOMPARE(responder.problems(), QStringList());
        QCOMPARE(responder.pending(), 0);
        // The selection writes exactly these debug messages and no others.
        QCOMPARE(log_->messages(QtDebugMsg), traces);
    }

    // A slot that nothing calls or connects to, and that only writes its trace.
    void boxDisconnectedOnlyTraces()
    {
        addBox();
        const Image image = makeImage("fw.hex");
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        selectImage(parts, image.path);
        RETURN_IF_FAILED();
        const QString pane = parts.log->toPlainText();
        log_->clear();
        // The slot is invoked by name, because no signal reaches it.
        QVERIFY(QMetaObject::invokeMethod(dialog, "box_disconnected"));
        QCOMPARE(log_->messages(QtDebugMsg), QStringList{"UpdaterDialog::box_disconnected ()"});
        // All three buttons stay enabled, so the slot did not touch the dialog's state.
        QCOMPARE(parts.buttons(), (QList<bool>{true, true, true}));
        QCOMPARE(parts.log->toPlainText(), pane);
        QCOMPARE(parts.deviceNames(), deviceNames(1));
        QVERIFY(dialog->isVisible());
        // No application data reached the box.
        QCOMPARE(boxes_.at(0).counts().applicationWrites, 0u);
    }

    void imageGoneBeforeStart()
    {
        boxsim::Box& box = addBox();
        // The markup sits in both the folder and the file name. makeImage creates the folder.
        const Image image = makeImage("<b>x</b>/<a href='http:/e'>y</a>.hex");
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        selectImage(parts, image.path);
        RETURN_IF_FAILED();
        // The file is removed after the selection's check passed, so only the worker can notice
        // that it is gone.
        QVERIFY(QFile::remove(image.path));
        const int before = parts.logLines().size();
        runUpdate(parts);
        RETURN_IF_FAILED();
        // The worker's own line for the path, then its empty line end.
        QCOMPARE(parts.logLines().mid(before),
                 (QStringList{"Thread Started ", "Opening File ... ",
                              QString("Error: Unable to open file '%1'").arg(image.path), ""}));
        QCOMPARE(anchorsIn(*parts.log->document()), QStringList());
        QCOMPARE(parts.buttons(), (QList<bool>{true, false, true}));
        // The box received neither data nor a boot-loader command.
        QCOMPARE(box.counts().applicationWrites, 0u);
        QCOMPARE(box.counts().bootloaderCommands, 0u);
    }

    void startWithoutBox_data()
    {
        QTest::addColumn<int>("boxes");
        QTest::newRow("no box") << 0;
        QTest::newRow("no current entry") << 1;
    }
    void startWithoutBox()
    {
        QFETCH(int, boxes);
        for (int i = 0; i < boxes; ++i)
            addBox();
        const Image image = makeImage("fw.hex");
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        // With one box listed, this clears the current entry, so both rows start with no device
        // chosen.
        parts.devices->setCurrentIndex(-1);
        selectImage(parts, image.path);
        RETURN_IF_FAILED();
        const QString logBefore = parts.log->toPlainText();

        guitest::ModalResponder responder;
        // The error box comes from clicking update, so its answer is queued before that click.
        responder.clickMessageBox();
        QTest::mouseClick(parts.update, Qt::LeftButton);
        QCOMPARE(responder.problems(), QStringList());
        QCOMPARE(responder.seen().size(), 1);
        verifyErrorBox(responder.seen().at(0), "No KOVA40/MERO28 Box connected");

        QCOMPARE(parts.deviceNames(), deviceNames(boxes));
        QCOMPARE(parts.devices->currentIndex(), -1);
        QCOMPARE(parts.progress->maximum(), 100);
        QCOMPARE(parts.progress->value(), 0);
        QCOMPARE(parts.buttons(), (QList<bool>{true, true, true}));
        QCOMPARE(parts.fileName->text(), image.path);
        QCOMPARE(parts.log->toPlainText(), logBefore);
        QCOMPARE(log_->count(QtDebugMsg, kStartTrace), 0);
        // No UpdateThread was created as a child of the dialog.
        QVERIFY(dialog->findChildren<UpdateThread*>().isEmpty());
        // Pending events are processed, so output from a queued worker would show up before the
        // second log comparison.
        QCoreApplication::processEvents();
        QCOMPARE(parts.log->toPlainText(), logBefore);
        for (std::size_t i = 0; i < boxes_.size(); ++i)
            QCOMPARE(boxes_.at(i).counts().bootloaderCommands, 0u);
    }

    void successfulUpdate()
    {
        boxsim::Box& box = addBox();
        const Image image = makeImage("fw.hex");
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        selectImage(parts, image.path);
        RETURN_IF_FAILED();
        // The spy records every progress value the update sets.
        QSignalSpy progress(parts.progress, &QProgressBar::valueChanged);

        QTest::mouseClick(parts.update, Qt::LeftButton);
        // The start trace is written during the click itself, before the worker runs.
        QCOMPARE(log_->count(QtDebugMsg, kStartTrace), 1);
        QCOMPARE(parts.progress->minimum(), 0);
        // The progress range is the signed file's size in bytes.
        QCOMPARE(parts.progress->maximum(), int(image.size));
        QCOMPARE(parts.progress->value(), 0);
        // While the worker runs, every button is disabled.
        QCOMPARE(parts.buttons(), (QList<bool>{false, false, false}));
        QTRY_COMPARE_WITH_TIMEOUT(log_->count(QtDebugMsg, kDoneTrace), 1, kHangBoundMs);

        QCOMPARE(parts.logLines(), QStringList({"Version Tag: " + kHeaderTag, ""}) + guitest::kWorkerSuccessLines);
        QCOMPARE(parts.progress->value(), int(image.size));
        // At least two values are expected, each strictly greater than the one before.
        QVERIFY(progress.count() >= 2);
        int last = 0;
        for (const QList<QVariant>& value : progress) {
            QVERIFY(value.at(0).toInt() > last);
            last = value.at(0).toInt();
        }
        QCOMPARE(parts.buttons(), (QList<bool>{true, false, true}));
        QCOMPARE(box.flash(), image.data);
        // The box must go back to application mode after the update.
        QVERIFY(box.waitForMode(boxsim::Mode::Application, std::chrono::milliseconds(kHangBoundMs)));

        // A second update in the same session, with a bigger image.
        const Image second = makeImage("second.hex", kHeaderOptions, 9000, 2);
        selectImage(parts, second.path);
        RETURN_IF_FAILED();
        QVERIFY(parts.update->isEnabled());
        QTest::mouseClick(parts.update, Qt::LeftButton);
        QCOMPARE(parts.progress->maximum(), int(second.size));
        QCOMPARE(parts.progress->value(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(log_->count(QtDebugMsg, kDoneTrace), 2, kHangBoundMs);
        QCOMPARE(parts.logLines().mid(parts.logLines().size() - guitest::kWorkerSuccessLines.size()), guitest::kWorkerSuccessLines);
        QCOMPARE(parts.progress->value(), int(second.size));
        QCOMPARE(box.flash(), second.data);
        // Each of the two updates entered the boot loader once.
        QCOMPARE(box.counts().bootloaderEntries, 2u);
        QCOMPARE(log_->count(QtDebugMsg, kStartTrace), 2);
    }

    // A download that broke off leaves the box in boot-loader mode in the
    // middle of a session; the next update from the same dialog must still
    // program it. Start Update needs the image chosen again first.
    void retryInTheSameDialog_data()
    {
        QTest::addColumn<int>("failWrite");
        QTest::addColumn<int>("unplugAfter");
        QTest::addColumn<bool>("badRecord");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("brokenAt"); // the sequence number the box expects afterwards
        // The box expects sequence number 30 after the failed write.
        QTest::newRow("failed packet write") << 31 << 0 << false << "ERROR: Download failed (rc=5 line=" << 30;
        // Back in boot-loader mode with a session of its own, as after the cable was plugged in again.
        QTest::newRow("box unplugged mid-image") << 0 << 30 << false << "ERROR: Download failed (rc=5 line=" << 0;
        // The bad record reports rc=3 and leaves the box expecting sequence number 30.
        QTest::newRow("bad record mid-image") << 0 << 0 << true << "ERROR: Download failed (rc=3 line=" << 30;
    }
    void retryInTheSameDialog()
    {
        QFETCH(int, failWrite);
        QFETCH(int, unplugAfter);
        QFETCH(bool, badRecord);
        QFETCH(QString, failure);
        QFETCH(int, brokenAt);
        boxsim::BoxConfig config;
        // Each row sets at most one of these two fields to a non-zero value.
        config.failWriteNumber = static_cast<std::uint32_t>(failWrite);
        config.unplugAfterPackets = static_cast<std::uint32_t>(unplugAfter);
        boxsim::Box& box = addBox(config);
        const Image image = makeImage("fw.hex"); // about a hundred records, a packet each
        QString first = image.path;
        if (badRecord) {
            // Signed as it is: the check passes, the download stops at the record.
            const QString plain = folder_->file("plain-bad.hex");
            std::ofstream(plain.toStdString(), std::ios::binary)
                << boxtest::withBadChecksum(boxsim::intelHexOf(image.data), 30);
            first = folder_->file("bad.hex");
            QVERIFY(!guitest::signImage(plain, first, kHeaderOptions).isEmpty());
        }
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        selectImage(parts, first);
        RETURN_IF_FAILED();
        runUpdate(parts);
        RETURN_IF_FAILED();
        QVERIFY2(parts.logLines().last().startsWith(failure), qPrintable(parts.logLines().last()));
        QCOMPARE(parts.buttons(), (QList<bool>{true, false, true}));
        // The test waits until no packet is in transit, so the mode and sequence number read below
        // are settled.
        QVERIFY(box.waitUntil([](const boxsim::Status& s) { return !s.inTransit; },
                              std::chrono::milliseconds(kHangBoundMs)));
        QCOMPARE(box.mode(), boxsim::Mode::BootLoader);
        QCOMPARE(int(box.status().expectedSequence), brokenAt);

        // The good image is chosen again, as the comment above the data says update needs.
        selectImage(parts, image.path);
        RETURN_IF_FAILED();
        const int before = parts.logLines().size();
        runUpdate(parts);
        RETURN_IF_FAILED();
        QCOMPARE(parts.logLines().mid(before), guitest::kWorkerSuccessLines);
        QCOMPARE(parts.progress->value(), int(image.size));
        QCOMPARE(box.flash(), image.data);
        // The second update restarted the session that was left open once.
        QCOMPARE(box.counts().sessionRestarts, 1u);
        QVERIFY(box.waitForMode(boxsim::Mode::Application, std::chrono::milliseconds(kHangBoundMs)));
        QCOMPARE(log_->count(QtDebugMsg, kStartTrace), 2);
    }

    void runningUpdateCannotBeEnded()
    {
        boxsim::BoxConfig config;
        config.neverReturnAfterBootloader = true;
        addBox(config);
        const Image image = makeImage("fw.hex");
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        selectImage(parts, image.path);
        RETURN_IF_FAILED();
        QSignalSpy finished(dialog, &QDialog::finished);

        // The worker stays in its first sleep, after the boot-loader command,
        // until the test has tried to end the dialog.
        boxes_.hold();
        QTest::mouseClick(parts.update, Qt::LeftButton);
        // The test waits until the worker actually sleeps, so every attempt below happens while it
        // runs.
        QVERIFY(boxes_.waitForHeldSleep(std::chrono::milliseconds(kHangBoundMs)));
        QTRY_VERIFY(parts.logLines().contains("Reset Box / Start Bootloader ... "));
        // The dialog is tried four ways: close() twice, Escape, and the Close button. Only the two
        // close() calls write a close trace.
        QVERIFY(!dialog->close());
        QVERIFY(!dialog->close());
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::mouseClick(parts.close, Qt::LeftButton);
        QVERIFY(dialog->isVisible());
        QCOMPARE(finished.count(), 0);
        QCOMPARE(log_->count(QtDebugMsg, kCloseTrace), 2);
        QCOMPARE(log_->count(QtDebugMsg, kDoneTrace), 0); // all of it while the worker ran
        QCOMPARE(parts.buttons(), (QList<bool>{false, false, false}));

        boxes_.release();
        QTRY_COMPARE_WITH_TIMEOUT(log_->count(QtDebugMsg, kDoneTrace), 1, kHangBoundMs);
        QCOMPARE(parts.logLines().last(), QString("ERROR: Unable to reconnect - UPDATE FAILED "));
        QCOMPARE(parts.logLines().count("Waiting for bootloader to come up ..."), 29);
        QCOMPARE(parts.buttons(), (QList<bool>{true, false, true}));
        QVERIFY(dialog->isVisible());
        // Once the worker has ended, close() succeeds, writes the third close trace and emits
        // finished once.
        QVERIFY(dialog->close());
        QVERIFY(!dialog->isVisible());
        QCOMPARE(log_->count(QtDebugMsg, kCloseTrace), 3);
        QCOMPARE(finished.count(), 1);
    }

    void execResult_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("afterUpdate");
        QTest::addColumn<int>("result");
        // The Close button gives 1, which is QDialog::Accepted. close() and Escape give 0, which
        // is QDialog::Rejected.
        QTest::newRow("Close button") << "button" << false << 1;
        QTest::newRow("close()") << "close" << false << 0;
        QTest::newRow("Escape") << "escape" << false << 0;
        QTest::newRow("Close button after an update") << "button" << true << 1;
        QTest::newRow("close() after an update") << "close" << true << 0;
        QTest::newRow("Escape after an update") << "escape" << true << 0;
    }
    void execResult()
    {
        QFETCH(QString, action);
        QFETCH(bool, afterUpdate);
        QFETCH(int, result);
        addBox();
        UpdaterDialog& dialog = *makeDialog(false);
        guitest::DialogParts parts(dialog);
        if (afterUpdate) {
            const Image image = makeImage("fw.hex");
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            selectImage(parts, image.path);
            RETURN_IF_FAILED();
            runUpdate(parts);
            RETURN_IF_FAILED();
        }
        // The zero timer fires only once exec() is running its event loop, so the action reaches
        // the dialog while it is modal.
        QTimer::singleShot(0, &dialog, [&] {
            if (action == "button")
                QTest::mouseClick(parts.close, Qt::LeftButton);
            else if (action == "close")
                dialog.close();
            else
                QTest::keyClick(&dialog, Qt::Key_Escape);
        });
        // Ends a dialog that the action failed to end, with a result no row expects.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, &dialog, [&] { static_cast<QDialog&>(dialog).done(42); });
        // The guard is ten seconds long, far beyond what a working action needs.
        guard.start(10000);
        QCOMPARE(dialog.exec(), result);
        QVERIFY(!dialog.isVisible());
        // Escape and the Close button end the dialog without going through its traced close.
        QCOMPARE(log_->count(QtDebugMsg, kCloseTrace), action == "close" ? 1 : 0);
    }

    void boxPluggedInLaterIsUpdatedOnStart()
    {
        const Image image = makeImage("fw.hex");
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        selectImage(parts, image.path);
        RETURN_IF_FAILED();
        QCOMPARE(parts.devices->count(), 0);

        boxsim::Box& box = addBox();
        // Waiting alone does not refresh the device list.
        QTest::qWait(100); // the list is not polled
        QCOMPARE(parts.devices->count(), 0);

        // Starting the update lists the new box and updates it, as the device names and flash
        // contents show.
        runUpdate(parts);
        RETURN_IF_FAILED();
        QCOMPARE(parts.deviceNames(), deviceNames(1));
        QCOMPARE(log_->count(QtDebugMsg, kStartTrace), 1);
        // The first two lines are the tag and the empty line from the selection.
        QCOMPARE(parts.logLines().mid(2), guitest::kWorkerSuccessLines);
        QCOMPARE(box.flash(), image.data);
    }

    void sameCountKeepsTheList()
    {
        addBox();
        addBox();
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        // The chosen index and a changed item text mark the current list, so any rebuild would be
        // visible.
        parts.devices->setCurrentIndex(1);
        parts.devices->setItemText(0, "kept");
        // Other boxes behind the same count.
        boxes_.remove(0);
        addBox();
        dialog->enumerateUsb();
        // With the count unchanged, the list is left untouched, even its edited text.
        QCOMPARE(parts.deviceNames(), (QStringList{"kept", "MERO28B #1"}));
        QCOMPARE(parts.devices->currentIndex(), 1);
    }

    void rebuiltListKeepsAValidIndex_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("after");
        QTest::addColumn<int>("expected");
        // The list is rebuilt whenever the count changes. The old index is kept if it still
        // exists, otherwise the first entry is chosen. For example, three boxes with index 2 cut
        // down to one give 0, and none left gives -1.
        QTest::newRow("more boxes") << 2 << 1 << 3 << 1;
        QTest::newRow("fewer, index still there") << 3 << 1 << 2 << 1;
        QTest::newRow("fewer, index gone") << 3 << 2 << 1 << 0;
        QTest::newRow("none left") << 2 << 1 << 0 << -1;
        QTest::newRow("first boxes") << 0 << -1 << 2 << 0;
        // Having no current entry before also leads to the first entry being chosen.
        QTest::newRow("no current entry") << 1 << -1 << 2 << 0;
    }
    void rebuiltListKeepsAValidIndex()
    {
        QFETCH(int, before);
        QFETCH(int, current);
        QFETCH(int, after);
        QFETCH(int, expected);
        for (int i = 0; i < before; ++i)
            addBox();
        UpdaterDialog* dialog = makeDialog();
        guitest::DialogParts parts(*dialog);
        QCOMPARE(parts.deviceNames(), deviceNames(before));
        parts.devices->setCurrentIndex(current);
        // Boxes are removed from the end, or added, until there are exactly after of them.
        while (int(boxes_.size()) > after)
            boxes_.remove(boxes_.size() - 1);
        while (int(boxes_.size()) < after)
            addBox();
        dialog->enumerateUsb();
        QCOMPARE(parts.deviceNames(), deviceNames(after));
        QCOMPARE(parts.devices->currentIndex(), expected);
    }
};

QTEST_MAIN(UpdaterDialogTest)
#include "updater_dialog_test.moc"
