/*
 * Lets the user pick a box and an image, checks the image, and runs one update worker.
 * select_hex_file validates a file through check_firmware_file, shows its header and enables the
 * update button. start() refreshes the box list, creates an UpdateThread for the chosen index and
 * file size, and wires its log and progress signals to the pane and the bar. done() deletes the
 * worker once its thread has finished. While the worker pointer is set, closing and Escape are
 * refused.
 */
#include "updater_dialog.h"

#include "firmware_check.h"
#include "update_thread.h"

#include <lanebus/lanebus.h>

#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {

constexpr std::uint32_t kNameBufferSize = 200;

} // namespace

UpdaterDialog::UpdaterDialog(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    // Header values are the image's text, never markup.
    for (QLabel* value : {ui.tl_fw_name, ui.tl_fw_version, ui.tl_fw_date, ui.tl_fw_signature})
        value->setTextFormat(Qt::PlainText);
    showImageNotAvailable();
    // This 0–100 range holds only until start() sets it to 0 through the file size.
    ui.progress_bar->setRange(0, 100);
    ui.progress_bar->setValue(0);
    connect(ui.pb_close, SIGNAL(clicked()), this, SLOT(accept()));
    connect(ui.pb_select_hex, SIGNAL(clicked()), this, SLOT(select_hex_file()));
    connect(ui.pb_update, SIGNAL(clicked()), this, SLOT(start()));
    ui.pb_update->setEnabled(false);
    worker = nullptr;
    // The box list is filled once here; start() refreshes it again.
    enumerateUsb();
}

UpdaterDialog::~UpdaterDialog() { qDebug("UpdaterDialog::~UpdaterDialog ()"); }

void UpdaterDialog::showImageNotAvailable()
{
    ui.le_filename->setText(QString());
    ui.tl_fw_name->setText("n/a");
    ui.tl_fw_version->setText("n/a");
    ui.tl_fw_date->setText("n/a");
    ui.tl_fw_signature->setText("n/a");
}

void UpdaterDialog::showError(const QString& text)
{
    // QMessageBox::critical, with the path shown as the text it is.
    QMessageBox box(QMessageBox::Critical, "Error", text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::NoButton);
    box.exec();
}

int UpdaterDialog::check_firmware_file(const QString& path)
{
    // Each header tag and value is only traced to the debug output; the labels are set by
    // select_hex_file.
    const FirmwareCheck check = checkFirmwareFile(path, [](const QString& tag, const QString& value) {
        qDebug() << headerTrace(tag, value);
    });
    // Copied even when the check fails; the labels show them only after a successful check.
    fw_name = check.info.fw_name;
    fw_version = check.info.fw_version;
    fw_tag = check.info.fw_tag;
    fw_build = check.info.fw_build;
    fw_date = check.info.fw_date;
    fw_signature = check.info.fw_signature;
    for (const QString& line : check.logLines)
        ui.te_logger->append(line);
    return check.result;
}

void UpdaterDialog::enumerateUsb()
{
    lanebusEnumerate();
    const int count = lanebusGetChannelCount();
    // The list is rebuilt only when the number of boxes changes. For example, with two boxes and
    // index 1 chosen, unplugging one leaves a single entry, and index 1 is not restored.
    if (count == ui.cb_devices->count())
        return;
    const int current = ui.cb_devices->currentIndex();
    ui.cb_devices->clear();
    for (int id = 0; id < count; ++id) {
        char name[kNameBufferSize];
        // A channel whose name cannot be read is left out of the list.
        if (lanebusGetChannelName(static_cast<std::uint32_t>(id), name, kNameBufferSize) != 0)
            continue;
        name[kNameBufferSize - 1] = '\0'; // a name always fits; never read past the buffer
        ui.cb_devices->addItem(QString::fromUtf8(name));
    }
    if (current >= 0 && current < ui.cb_devices->count())
        ui.cb_devices->setCurrentIndex(current);
}

void UpdaterDialog::select_hex_file()
{
    const QString path = QFileDialog::getOpenFileName(this, "Open Firmware Image File",
                                                      QDir::currentPath(), "Wevra3 Hex File (*.hex)");
    // Cleared first, so a cancelled or refused choice shows no image.
    showImageNotAvailable();
    // A null path means the file dialog was cancelled.
    if (path.isNull())
        return;
    const QFileInfo file(path);
    if (!file.exists() || !file.isReadable()) {
        showError(QString("Unable to open file '%1'").arg(path));
        return;
    }
    // The check itself refuses what is no regular file (a FIFO, a device, a
    // socket) without waiting, and says so in the log pane as for any image
    // it cannot read.
    if (check_firmware_file(path) != 0) {
        showError(QString("Not a valid firmware file '%1'").arg(path));
        return;
    }
    ui.le_filename->setText(path);
    ui.tl_fw_name->setText(fw_name);
    ui.tl_fw_version->setText(fw_version);
    ui.tl_fw_date->setText(fw_date + ", BUILD: " + fw_build);
    ui.tl_fw_signature->setText(fw_signature);
    ui.pb_update->setEnabled(true);
}

void UpdaterDialog::start()
{
    // Refreshed here so a box plugged in since is listed; the worker's run() then reads this count
    // as its start count.
    enumerateUsb();
    if (ui.cb_devices->count() == 0 || ui.cb_devices->currentIndex() < 0) {
        showError("No KOVA40/MERO28 Box connected");
        return;
    }
    const QString path = ui.le_filename->text();
    // The bar's range is the file's byte size, matching the character counts that the worker
    // emits.
    const int size = static_cast<int>(QFileInfo(path).size());
    ui.progress_bar->setRange(0, size);
    ui.progress_bar->setValue(0);
    qDebug("UpdaterDialog::start ()");
    ui.pb_close->setEnabled(false);
    ui.pb_select_hex->setEnabled(false);
    ui.pb_update->setEnabled(false);
    // The combo box index is passed as the channel id. The button stays disabled after the run
    // until another image is chosen.
    worker = new UpdateThread(this, path, ui.cb_devices->currentIndex(), size);
    // done() runs only after the worker's run() has returned.
    connect(worker, SIGNAL(finished()), this, SLOT(done()));
    connect(worker, SIGNAL(debug_output(const QString&)), ui.te_logger, SLOT(append(QString)));
    connect(worker, SIGNAL(bytes_loaded(int)), ui.progress_bar, SLOT(setValue(int)));
    worker->start(QThread::InheritPriority);
}

void UpdaterDialog::done()
{
    qDebug("UpdaterDialog::done ()");
    ui.pb_close->setEnabled(true);
    ui.pb_select_hex->setEnabled(true);
    if (worker != nullptr) {
        // Clearing the pointer is what lets closeEvent and reject end the dialog again.
        delete worker;
        worker = nullptr;
    }
}

void UpdaterDialog::box_disconnected() { qDebug("UpdaterDialog::box_disconnected ()"); }

void UpdaterDialog::closeEvent(QCloseEvent* event)
{
    qDebug("UpdaterDialog::close ()");
    if (worker != nullptr) {
        // While an update runs, the window's close is ignored.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void UpdaterDialog::reject()
{
    // Escape does nothing while the worker exists.
    if (worker != nullptr)
        return;
    QDialog::reject();
}
