// The update dialog: lists the boxes, checks a chosen image, runs one update
// worker at a time and refuses to end while it runs.
#pragma once

#include "ui_updater_dialog.h"

#include <QDialog>
#include <QString>

class QCloseEvent;
class UpdateThread;

class UpdaterDialog : public QDialog {
    Q_OBJECT

public:
    explicit UpdaterDialog(QWidget* parent = nullptr);
    ~UpdaterDialog() override;

    // 0 when the image's MD5 signature matches; fills the six image strings
    // and writes its lines into the log pane.
    int check_firmware_file(const QString& path);

public slots:
    void select_hex_file();
    void box_disconnected();
    void start();
    void done();
    void enumerateUsb();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Keeps the Escape key from ending the dialog while an update runs.
    void reject() override;

private:
    using QDialog::done; // the dialog's own done() is a slot beside done(int)
    void showError(const QString& text);
    void showImageNotAvailable();

    Ui_UpdaterDialog ui;
    UpdateThread* worker = nullptr;
    QString fw_name;
    QString fw_version;
    QString fw_tag;
    QString fw_build;
    QString fw_date;
    QString fw_signature;
};
