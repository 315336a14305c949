/*
 * Runs the updater dialog modally and returns its exec() result as the exit status.
 */
#include "updater_dialog.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    auto* dialog = new UpdaterDialog(nullptr);
    const int result = dialog->exec();
    delete dialog;
    return result;
}
