// What the dialog tests share: a private folder and bus, a record of Qt
// messages, signed images, and answers to the modal dialogs that the dialog
// opens while a test clicks it.
#pragma once

#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>

#include "boxsim/flash.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace guitest {

// A private folder for one test; its "bus" subfolder becomes WINPORT_BUS_DIR,
// which the channel library reads at every enumeration.
class TestFolder {
public:
    TestFolder();
    ~TestFolder();
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    bool isValid() const { return dir_.isValid(); }
    QString path() const { return dir_.path(); }
    QString busDir() const { return dir_.path() + "/bus"; }
    QString file(const QString& name) const { return dir_.path() + '/' + name; }

private:
    QTemporaryDir dir_;
};

// Records the Qt messages of its lifetime and passes them on to the handler
// it replaced (the test log's).
class MessageLog {
public:
    MessageLog();
    ~MessageLog();
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    QStringList messages(QtMsgType type) const;
    int count(QtMsgType type, const QString& text) const;
    void clear();

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text);

    QtMessageHandler previous_;
    mutable QMutex mutex_;
    std::vector<std::pair<QtMsgType, QString>> entries_;
};

// Which addresses hold which bytes, as the simulated box keeps its flash.
using Data = boxsim::Flash;

Data randomData(std::uint32_t address, std::size_t size, unsigned seed);

// Writes `plainHex` signed by make_signed_image with `options` (e.g. "--name",
// "X") to `out`; returns the signature it printed, or an empty string (with a
// warning) when it failed.
QString signImage(const QString& plainHex, const QString& out, const QStringList& options);

// The lines of a successful worker run, as the log pane shows them.
extern const QStringList kWorkerSuccessLines;

// The update dialog's widgets, found by their form names.
struct DialogParts {
    explicit DialogParts(QWidget& dialog);
    bool complete() const;
    // Name, version, date and signature as shown.
    QStringList values() const;
    QStringList deviceNames() const;
    // The log pane's lines; none for an empty pane.
    QStringList logLines() const;
    // Whether Select HEX File, Start Update and Close are enabled.
    QList<bool> buttons() const;

    QComboBox* devices;
    QLineEdit* fileName;
    QPushButton* selectHex;
    QPushButton* update;
    QPushButton* close;
    QLabel* name;
    QLabel* version;
    QLabel* date;
    QLabel* signature;
    QProgressBar* progress;
    QTextBrowser* log;
};

// What a modal dialog showed when it was answered.
struct ModalSeen {
    QString className;
    QString title;
    // QMessageBox
    QString text;
    Qt::TextFormat textFormat = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    int buttonCount = 0;
    // QFileDialog
    QString directory;
    QStringList nameFilters;
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    // What the test's probe noted while the dialog was up.
    QStringList probe;
};

// Answers the file dialogs and message boxes that the code under test opens,
// in order, from the event loop: each planned step takes the next one. A file
// dialog or message box of the wrong kind, or beyond the plan, is closed and
// noted, so that a test fails instead of hanging.
class ModalResponder : public QObject {
public:
    using Probe = std::function<QStringList()>;

    explicit ModalResponder(Probe probe = {});

    // Picks `path` and accepts; `afterAccept` runs before the file dialog returns.
    void chooseFile(const QString& path, std::function<void()> afterAccept = {});
    void cancelFileDialog();
    // Clicks the message box's first button.
    void clickMessageBox();

    int pending() const { return static_cast<int>(steps_.size()); }
    const QList<ModalSeen>& seen() const { return seen_; }
    const QStringList& problems() const { return problems_; }

private:
    struct Step {
        bool fileDialog;
        std::function<void(QWidget*)> answer;
    };
    void poll();
    void answer(QWidget* widget);

    Probe probe_;
    int baseLoopLevel_; // the modal dialogs run their loops above it
    QTimer timer_;
    std::deque<Step> steps_;
    QPointer<QWidget> handled_;
    QElapsedTimer answered_;
    QList<ModalSeen> seen_;
    QStringList problems_;
};

} // namespace guitest
