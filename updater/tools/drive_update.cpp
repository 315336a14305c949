// drive_update: plays the user of the real dialog through one update: chooses
// the image in the dialog's file dialog, presses "Start Update" and waits until
// the dialog has re-enabled its buttons. It can print the log pane's lines as
// they appear (--log) and save a picture of the dialog at the end (--picture).
// The box must be on the bus already. With --traces, what the program and the
// channel library write to stdout and stderr goes to a file, and the terminal
// keeps only this tool's own lines. Both files are written as boxsim writes
// its dump: under a fresh name beside the target, then renamed over it, so a
// link at the target's name is replaced, never written through.
//
// Exit status: 0 when the update succeeded (the log pane ends with the
// worker's second "Reconnected"), 1 when it did not or the dialog refused
// the image or the start, 2 for bad usage.
#include "updater_dialog.h"

#include "filewrite/file_replacement.h"

#include <QApplication>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: drive_update [--log] [--picture OUT.png] [--traces FILE] IMAGE.hex\n"
    "  --log            print each line of the log pane as it appears\n"
    "  --picture FILE   save a picture of the dialog after a successful update\n"
    "  --traces FILE    write the program's own stdout and stderr (its traces) to FILE\n";

// The worker's sleeps and its two reconnect waits of at most 62 s each bound a
// run well below this; it only keeps a hung run from hanging the caller.
constexpr int kUpdateBoundMs = 300000;
constexpr int kPollMs = 50;
constexpr int kFileTries = 100;

struct Options {
    QString image;
    QString picture;
    const char* traces = nullptr;
    bool log = false;
};

bool parse(int argc, char* argv[], Options& options)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0) {
            options.log = true;
        } else if (std::strcmp(argv[i], "--picture") == 0 && i + 1 < argc) {
            options.picture = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--traces") == 0 && i + 1 < argc) {
            options.traces = argv[++i];
        } else if (argv[i][0] != '-' && options.image.isEmpty()) {
            options.image = QString::fromLocal8Bit(argv[i]);
        } else {
            return false;
        }
    }
    return !options.image.isEmpty();
}

// This tool's own output and messages. With --traces, stdout and stderr
// themselves go to the traces file.
FILE* output = stdout;
FILE* messages = stderr;

FILE* keepCopyOf(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    FILE* stream = copy < 0 ? nullptr : ::fdopen(copy, "w");
    if (stream != nullptr)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// Points stdout and stderr (where Qt and the channel library trace) at a new
// file in place of the one at `path`, keeping copies of them for this tool's
// own lines. The file takes its place at once, so the traces can be read as
// they are written. False, with errno, when it cannot.
bool sendTracesTo(const char* path)
{
    int error = 0;
    try {
        filewrite::FileReplacement file(path);
        FILE* ownOutput = keepCopyOf(STDOUT_FILENO);
        FILE* ownMessages = keepCopyOf(STDERR_FILENO);
        if (ownOutput == nullptr || ownMessages == nullptr || ::dup2(file.descriptor(), STDOUT_FILENO) < 0 ||
            ::dup2(file.descriptor(), STDERR_FILENO) < 0) {
            error = errno;
        } else {
            file.commit();
            output = ownOutput;
            messages = ownMessages;
        }
    } catch (const std::system_error& failure) {
        error = failure.code().value();
    }
    if (error != 0) {
        errno = error; // for the caller's message
        return false;
    }
    // Line by line, so the traces keep the order in which they were written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return true;
}

// The dialog's picture in place of the file at `path`, in the format its
// suffix names.
bool savePicture(const QPixmap& picture, const QString& path)
{
    QBuffer bytes;
    const QByteArray format = QFileInfo(path).suffix().toLatin1();
    if (!bytes.open(QIODevice::WriteOnly) || !picture.save(&bytes, format.isEmpty() ? nullptr : format.constData()))
        return false;
    try {
        filewrite::replaceFile(path.toLocal8Bit().toStdString(), bytes.data().constData(),
                               static_cast<std::size_t>(bytes.data().size()));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Answers the modal windows the dialog opens: types the image's path into
// the file dialog (again on each tick until it has closed, as it may still be
// loading its folder at first), and closes a message box, keeping its text.
// When the file dialog itself refuses the path, it cancels the file dialog.
class ModalAnswerer {
public:
    explicit ModalAnswerer(const QString& image) : image_(image)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start(kPollMs);
    }

    const QString& lastMessage() const { return message_; }

private:
    void answer()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            // A path that it keeps (a folder, say) would have it tried for ever.
            if (fileRefused_ || ++fileTries_ > kFileTries) {
                if (message_.isEmpty())
                    message_ = "the file dialog did not take " + image_;
                files->reject();
                return;
            }
            if (auto* name = files->findChild<QLineEdit*>("fileNameEdit"))
                name->setText(image_);
            QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            message_ = box->text();
            // The file dialog's own complaint (e.g. no such file): typing again would not help.
            fileRefused_ = fileRefused_ || qobject_cast<QFileDialog*>(box->parentWidget()) != nullptr;
            box->done(QMessageBox::Ok);
        }
    }

    QString image_;
    QString message_;
    bool fileRefused_ = false;
    int fileTries_ = 0;
    QTimer timer_;
};

// Prints the log pane's new lines, and the progress bar each time it passes a quarter.
class LogEcho {
public:
    LogEcho(const QTextBrowser& pane, const QProgressBar& bar, bool enabled)
        : pane_(pane), bar_(bar), enabled_(enabled)
    {
    }

    void catchUp()
    {
        const QTextDocument* document = pane_.document();
        if (!document->isEmpty()) {
            for (; printed_ < document->blockCount(); ++printed_) {
                lastLine_ = document->findBlockByNumber(printed_).text();
                if (enabled_)
                    std::fprintf(output, "  | %s\n", qUtf8Printable(lastLine_));
            }
        }
        const int range = bar_.maximum() - bar_.minimum();
        if (range > 0) {
            const long long done = bar_.value() - bar_.minimum();
            if (enabled_ && 4 * done / range > 4 * shown_ / range)
                std::fprintf(output, "  (progress bar at %lld %%)\n", 100 * done / range);
            shown_ = done;
        }
        std::fflush(output);
    }

    void forEachLine(const std::function<void(const QString&)>& visit) const
    {
        const QTextDocument* document = pane_.document();
        for (int i = 0; i < document->blockCount(); ++i)
            visit(document->findBlockByNumber(i).text());
    }

    QString lastLine() const { return lastLine_.trimmed(); }

private:
    const QTextBrowser& pane_;
    const QProgressBar& bar_;
    bool enabled_;
    int printed_ = 0;
    long long shown_ = 0;
    QString lastLine_;
};

// Runs the event loop until the condition holds or the bound has passed,
// echoing the log pane on each tick.
bool waitFor(const std::function<bool()>& condition, int boundMs, LogEcho& echo)
{
    QDeadlineTimer deadline(boundMs);
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        echo.catchUp();
        if (condition() || deadline.hasExpired())
            loop.quit();
    });
    tick.start(kPollMs);
    if (!condition())
        loop.exec();
    echo.catchUp();
    return condition();
}

int fail(const char* what, const ModalAnswerer& answerer)
{
    if (answerer.lastMessage().isEmpty())
        std::fprintf(messages, "drive_update: %s\n", what);
    else
        std::fprintf(messages, "drive_update: %s: \"%s\"\n", what, qUtf8Printable(answerer.lastMessage()));
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options.traces != nullptr && !sendTracesTo(options.traces)) {
        std::fprintf(stderr, "drive_update: cannot write %s: %s\n", options.traces, std::strerror(errno));
        return 1;
    }
    // Qt's own file dialog, which this program can answer (a desktop's native one it cannot).
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication application(argc, argv);

    UpdaterDialog dialog;
    dialog.show();
    auto* start = dialog.findChild<QPushButton*>("pb_update");
    auto* close = dialog.findChild<QPushButton*>("pb_close");
    auto* pane = dialog.findChild<QTextBrowser*>("te_logger");
    auto* bar = dialog.findChild<QProgressBar*>("progress_bar");
    if (start == nullptr || close == nullptr || pane == nullptr || bar == nullptr) {
        std::fprintf(messages, "drive_update: the dialog lacks a widget it should have\n");
        return 1;
    }
    LogEcho echo(*pane, *bar, options.log);
    ModalAnswerer answerer(options.image);

    // The file dialog runs its own event loop, in which the answerer types the path.
    QMetaObject::invokeMethod(&dialog, "select_hex_file");
    echo.catchUp();
    if (!start->isEnabled())
        return fail("the image was not accepted", answerer);

    if (options.log)
        std::fprintf(output, "  (pressing \"Start Update\")\n");
    start->click();
    if (close->isEnabled())
        return fail("the update did not start", answerer);
    if (!waitFor([close] { return close->isEnabled(); }, kUpdateBoundMs, echo)) {
        // The worker's thread still runs: end the process without destroying it.
        std::_Exit(fail("the update did not end", answerer));
    }

    bool downloaded = false;
    echo.forEachLine([&downloaded](const QString& line) {
        downloaded = downloaded || line.trimmed() == "Download successfull";
    });
    const bool succeeded = downloaded && echo.lastLine() == "Reconnected";

    if (!succeeded) {
        std::fprintf(messages, "drive_update: the update failed; the log pane ends with \"%s\"\n",
                     qUtf8Printable(echo.lastLine()));
        return 1;
    }
    if (!options.picture.isEmpty()) {
        QCoreApplication::sendPostedEvents(); // pending layout, so the pane shows its last lines
        if (!savePicture(dialog.grab(), options.picture)) {
            std::fprintf(messages, "drive_update: cannot write %s\n", qUtf8Printable(options.picture));
            return 1;
        }
    }
    return 0;
}
