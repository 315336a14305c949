/*
 * Provides the helpers the dialog tests share. TestFolder points WINPORT_BUS_DIR at its bus
 * subfolder for its lifetime. MessageLog installs a process-wide Qt message handler that records
 * through one static pointer. randomData and signImage build test images, and DialogParts looks up
 * the dialog's widgets by object name. ModalResponder polls every 10 ms for a newly shown file
 * dialog or message box, records what it shows, and answers it from a queue of planned steps,
 * noting and rejecting anything that does not fit the plan.
 */
#include "gui_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDebug>
#include <QMutexLocker>
#include <QProcess>
#include <QThread>

#include <cstdlib>
#include <random>

namespace guitest {

TestFolder::TestFolder()
{
    // Set only when the temporary folder exists, while the destructor always unsets the variable.
    if (dir_.isValid())
        qputenv("WINPORT_BUS_DIR", busDir().toLocal8Bit());
}

TestFolder::~TestFolder() { qunsetenv("WINPORT_BUS_DIR"); }

namespace {

// The only log the static handler writes to. A second MessageLog replaces it, and either
// destructor clears it.
MessageLog* activeLog = nullptr;

} // namespace

MessageLog::MessageLog()
{
    activeLog = this;
    // The pointer is set before the handler is installed, so the first message already finds its
    // log.
    previous_ = qInstallMessageHandler(&MessageLog::handle);
}

MessageLog::~MessageLog()
{
    // The old handler is restored before the pointer is cleared, so a message arriving between the
    // two is still recorded here.
    qInstallMessageHandler(previous_);
    activeLog = nullptr;
}

void MessageLog::handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    MessageLog* log = activeLog;
    if (log == nullptr)
        return;
    {
        // The mutex guards entries_ against messages from several threads. Its scope ends before
        // forwarding, so it is not held while the previous handler runs.
        QMutexLocker lock(&log->mutex_);
        log->entries_.emplace_back(type, text);
    }
    if (log->previous_)
        log->previous_(type, context, text);
}

QStringList MessageLog::messages(QtMsgType type) const
{
    QMutexLocker lock(&mutex_);
    QStringList texts;
    for (const auto& entry : entries_)
        if (entry.first == type)
            texts << entry.second;
    return texts;
}

int MessageLog::count(QtMsgType type, const QString& text) const
{
    // Counts whole-text matches only. For example, warnings "x", "x" and "x " give 2 for "x".
    return static_cast<int>(messages(type).count(text));
}

void MessageLog::clear()
{
    QMutexLocker lock(&mutex_);
    entries_.clear();
}

// The same seed always gives the same bytes. Bytes go to address through address + size - 1, each
// one taken as the low 8 bits of one generator draw.
Data randomData(std::uint32_t address, std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    Data data;
    for (std::size_t i = 0; i < size; ++i)
        data[address + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(generator());
    return data;
}

QString signImage(const QString& plainHex, const QString& out, const QStringList& options)
{
    QProcess tool;
    // The const options are copied into a new list so that the input and output files can be
    // appended after them.
    tool.start(MAKE_SIGNED_IMAGE_PATH, QStringList(options) << plainHex << out);
    // A crash, a nonzero exit code or more than 30 s of running all count as failure.
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0) {
        qWarning() << "make_signed_image failed:" << tool.readAllStandardError();
        return QString();
    }
    // The signature is the tool's whole standard output, with surrounding whitespace such as the
    // final newline removed.
    return QString::fromLatin1(tool.readAllStandardOutput()).trimmed();
}

// The trailing spaces are part of the lines, and comparisons against them are exact.
const QStringList kWorkerSuccessLines = {
    "Thread Started ",        "Opening File ... ",     "File opened ",
    "Starting download ... ", "usb_handle=0",          "Reset Box / Start Bootloader ... ",
    "Reconnected ",           "usb_handle=0",          "Connect command OK ",
    "Downloading... ",        "Download successfull ", "Sleep done ",
    "End Programming ",       "Reset Box ",            "Reconnected ",
};

// findChild gives null for a name it cannot find. complete() checks all eleven pointers, and the
// other members dereference them without checking.
DialogParts::DialogParts(QWidget& dialog)
    : devices(dialog.findChild<QComboBox*>("cb_devices")),
      fileName(dialog.findChild<QLineEdit*>("le_filename")),
      selectHex(dialog.findChild<QPushButton*>("pb_select_hex")),
      update(dialog.findChild<QPushButton*>("pb_update")),
      close(dialog.findChild<QPushButton*>("pb_close")),
      name(dialog.findChild<QLabel*>("tl_fw_name")),
      version(dialog.findChild<QLabel*>("tl_fw_version")),
      date(dialog.findChild<QLabel*>("tl_fw_date")),
      signature(dialog.findChild<QLabel*>("tl_fw_signature")),
      progress(dialog.findChild<QProgressBar*>("progress_bar")),
      log(dialog.findChild<QTextBrowser*>("te_logger"))
{
}

bool DialogParts::complete() const
{
    return devices && fileName && selectHex && update && close && name && version && date &&
           signature && progress && log;
}

QStringList DialogParts::values() const
{
    return {name->text(), version->text(), date->text(), signature->text()};
}

QStringList DialogParts::deviceNames() const
{
    QStringList names;
    for (int i = 0; i < devices->count(); ++i)
        names << devices->itemText(i);
    return names;
}

QStringList DialogParts::logLines() const
{
    const QString text = log->toPlainText();
    // Splitting an empty string would give one empty line, hence this case. A trailing newline
    // still gives an empty last line.
    return text.isEmpty() ? QStringList() : text.split('\n');
}

QList<bool> DialogParts::buttons() const
{
    return {selectHex->isEnabled(), update->isEnabled(), close->isEnabled()};
}

ModalResponder::ModalResponder(Probe probe)
    : probe_(std::move(probe)), baseLoopLevel_(QThread::currentThread()->loopLevel())
{
    timer_.setInterval(10);
    connect(&timer_, &QTimer::timeout, this, &ModalResponder::poll);
    timer_.start();
}

void ModalResponder::chooseFile(const QString& path, std::function<void()> afterAccept)
{
    // path and afterAccept are captured by value, because the step runs later from the event loop,
    // after this call has returned.
    steps_.push_back({true, [this, path, afterAccept](QWidget* widget) {
                          auto* dialog = static_cast<QFileDialog*>(widget);
                          // selectFile leaves a focused name field as typed.
                          if (QWidget* focus = dialog->focusWidget())
                              focus->clearFocus();
                          dialog->selectFile(path);
                          // The selection must be exactly path and nothing else. Otherwise the
                          // mismatch is noted and the dialog rejected, rather than accepting some
                          // other file.
                          if (dialog->selectedFiles() != QStringList{path}) {
                              problems_ << "file dialog selected " + dialog->selectedFiles().join('|');
                              dialog->reject();
                              return;
                          }
                          static_cast<QDialog*>(dialog)->accept(); // public there
                          if (afterAccept)
                              afterAccept();
                      }});
}

void ModalResponder::cancelFileDialog()
{
    steps_.push_back({true, [](QWidget* widget) { static_cast<QFileDialog*>(widget)->reject(); }});
}

void ModalResponder::clickMessageBox()
{
    steps_.push_back({false, [](QWidget* widget) {
                          auto* box = static_cast<QMessageBox*>(widget);
                          const QList<QAbstractButton*> buttons = box->buttons();
                          // A box without buttons is rejected, so that its exec still returns.
                          if (buttons.isEmpty())
                              box->reject();
                          else
                              buttons.first()->click();
                      }});
}

void ModalResponder::poll()
{
    QWidget* widget = QApplication::activeModalWidget();
    // answered_ is valid only after the first answer. An answered dialog still shown 5 s later is
    // noted and rejected, so a step that failed to close it cannot hang the test.
    if (widget != nullptr && widget == handled_ && widget->isVisible() && answered_.isValid() &&
        answered_.hasExpired(5000)) {
        problems_ << QString("%1 still open after its answer").arg(widget->metaObject()->className());
        qobject_cast<QDialog*>(widget)->reject();
        return;
    }
    // handled_ stops a closing dialog from being answered twice. As a QPointer it becomes null
    // when the widget is deleted.
    if (widget == nullptr || widget == handled_ || !widget->isVisible())
        return;
    // Only these two kinds: the dialog under test may be modal itself (exec).
    if (qobject_cast<QFileDialog*>(widget) == nullptr && qobject_cast<QMessageBox*>(widget) == nullptr)
        return;
    handled_ = widget;
    // Answered from a fresh event, not from inside this timer: an answer that
    // opens another modal dialog would otherwise stop the polling.
    QTimer::singleShot(0, this, [this, guarded = QPointer<QWidget>(widget)] {
        // The QPointer drops the call if the dialog was deleted before this event ran.
        if (guarded)
            answer(guarded);
    });
}

void ModalResponder::answer(QWidget* widget)
{
    // Seen while the dialog was still being shown, before its exec loop ran: an
    // answer now would end a loop not yet started, and exec would never return.
    if (QThread::currentThread()->loopLevel() <= baseLoopLevel_) {
        // The check repeats every 10 ms until exec's loop has raised the level above
        // baseLoopLevel_.
        QTimer::singleShot(10, this, [this, guarded = QPointer<QWidget>(widget)] {
            if (guarded)
                answer(guarded);
        });
        return;
    }
    // Everything is recorded before the answer, while the dialog is still up, and the probe runs
    // at that same moment.
    ModalSeen seen;
    seen.className = QString::fromLatin1(widget->metaObject()->className());
    seen.title = widget->windowTitle();
    const bool isFileDialog = qobject_cast<QFileDialog*>(widget) != nullptr;
    if (auto* box = qobject_cast<QMessageBox*>(widget)) {
        seen.text = box->text();
        seen.textFormat = box->textFormat();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        seen.buttonCount = box->buttons().size();
    }
    if (auto* dialog = qobject_cast<QFileDialog*>(widget)) {
        seen.directory = dialog->directory().absolutePath();
        seen.nameFilters = dialog->nameFilters();
        seen.fileMode = dialog->fileMode();
    }
    if (probe_)
        seen.probe = probe_();
    seen_ << seen;

    // A step of the other kind is not used up: it stays at the front for the next dialog, and this
    // one is noted and rejected.
    if (steps_.empty() || steps_.front().fileDialog != isFileDialog) {
        problems_ << QString("unplanned %1 '%2': %3").arg(seen.className, seen.title, seen.text);
        qobject_cast<QDialog*>(widget)->reject();
        return;
    }
    // The step is copied before pop_front destroys the queued element. It is popped before it
    // runs, so steps_ already shows the next step to anything the answer triggers.
    const Step step = steps_.front();
    steps_.pop_front();
    // The answer is timed from here for the 5 s check in poll.
    answered_.start();
    step.answer(widget);
}

} // namespace guitest
