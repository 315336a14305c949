// screenshot_after_update: drives the real dialog through one update (select
// the image in the file dialog, press "Start Update", wait for the end) and
// saves a picture of it. The box must be on the bus already.
#include "updater_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// Answers the file dialog that select_hex_file opens; tries again until it
// has closed, as the dialog may still be loading its folder at first.
void acceptFileDialogWith(const QString& path, int triesLeft = 100)
{
    QTimer::singleShot(100, [path, triesLeft] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            // Typed into the name field, as a user would.
            if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
                name->setText(path);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        }
        if (triesLeft > 0 && qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr)
            acceptFileDialogWith(path, triesLeft - 1);
    });
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    // Qt's own file dialog, which this program can answer (a desktop's native one it cannot).
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: screenshot_after_update IMAGE.hex OUT.png\n");
        return 2;
    }
    const QString image = QString::fromLocal8Bit(argv[1]);
    const QString picture = QString::fromLocal8Bit(argv[2]);

    UpdaterDialog dialog;
    dialog.show();
    acceptFileDialogWith(image);
    QMetaObject::invokeMethod(&dialog, "select_hex_file");
    auto* start = dialog.findChild<QPushButton*>("pb_update");
    auto* close = dialog.findChild<QPushButton*>("pb_close");
    if (start == nullptr || !start->isEnabled()) {
        std::fprintf(stderr, "screenshot_after_update: the image was not accepted\n");
        return 1;
    }
    start->click();
    if (!waitUntil([close] { return !close->isEnabled(); }, 5000) ||
        !waitUntil([close] { return close->isEnabled(); }, 120000)) {
        std::fprintf(stderr, "screenshot_after_update: the update did not run to its end\n");
        return 1;
    }
    waitUntil([] { return false; }, 300); // let the last lines paint
    if (!dialog.grab().save(picture)) {
        std::fprintf(stderr, "screenshot_after_update: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
