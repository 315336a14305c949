// The dialog's form as uic builds it from updater_dialog.ui: names, places,
// texts, fonts and size policies, and that the form alone wires nothing.
#include "gui_support.h"
#include "log_pane.h"
#include "ui_updater_dialog.h"
#include "updater_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

// The members of Ui_UpdaterDialog by where they sit in the class.
struct Member {
    const char* name;
    std::size_t offset;
    QObject* object;
};

// Builds one entry per listed pointer member and sorts the entries by offset, so the vector
// follows the order the members are declared in the generated class, whatever order the list
// gives. Each object pointer is whatever the ui holds, so it is null unless setupUi has run first.
std::vector<Member> membersByOffset(const Ui_UpdaterDialog& ui)
{
// The name comes from stringizing the macro argument. offsetof gives the member's place in the
// class, and the pointer is read from the given ui.
#define KOVA_MEMBER(m) Member{#m, offsetof(Ui_UpdaterDialog, m), ui.m}
    std::vector<Member> members = {
        KOVA_MEMBER(gridLayout),     KOVA_MEMBER(label_8),      KOVA_MEMBER(cb_devices),
        KOVA_MEMBER(label),          KOVA_MEMBER(le_filename),  KOVA_MEMBER(pb_select_hex),
        KOVA_MEMBER(label_4),        KOVA_MEMBER(tl_fw_name),   KOVA_MEMBER(pb_update),
        KOVA_MEMBER(label_5),        KOVA_MEMBER(tl_fw_version), KOVA_MEMBER(label_6),
        KOVA_MEMBER(tl_fw_date),     KOVA_MEMBER(label_10),     KOVA_MEMBER(tl_fw_signature),
        KOVA_MEMBER(label_2),        KOVA_MEMBER(progress_bar), KOVA_MEMBER(label_3),
        KOVA_MEMBER(te_logger),      KOVA_MEMBER(pb_close),
    };
#undef KOVA_MEMBER
    // Distinct members have distinct offsets, so no two entries tie and the sorted order is fully
    // determined.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.offset < b.offset; });
    return members;
}

// A plain QDialog carrying the form, with nothing of UpdaterDialog's.
struct FormOnly {
    // The dialog is declared before the form so that it already exists when the constructor hands
    // it to setupUi.
    QDialog dialog;
    Ui_UpdaterDialog ui;
    // The name is set before setupUi on purpose. The uic-generated setupUi only names the widget
    // when its objectName is empty, and the "preset kept" row depends on that.
    explicit FormOnly(const QString& presetName = QString())
    {
        dialog.setObjectName(presetName);
        ui.setupUi(&dialog);
    }
};

} // namespace

class UpdaterFormTest : public QObject {
    Q_OBJECT

private slots:
    void objectName_data()
    {
        QTest::addColumn<QString>("preset");
        QTest::addColumn<QString>("expected");
        // A null preset leaves the name empty, so setupUi supplies the form's own name.
        QTest::newRow("none set") << QString() << "UpdaterDialog";
        QTest::newRow("preset kept") << "firmwareWindow" << "firmwareWindow";
    }
    void objectName()
    {
        QFETCH(QString, preset);
        QFETCH(QString, expected);
        FormOnly form(preset);
        QCOMPARE(form.dialog.objectName(), expected);
    }

    // The real dialog is built only once the TestFolder reports itself valid. It must end up with
    // the form's name, the same as a bare QDialog that carries the form.
    void dialogTakesTheFormName()
    {
        guitest::TestFolder folder;
        QVERIFY(folder.isValid());
        UpdaterDialog dialog;
        QCOMPARE(dialog.objectName(), QString("UpdaterDialog"));
    }

    void titleAndSize()
    {
        FormOnly form;
        QCOMPARE(form.dialog.windowTitle(), QString("KOVA Firmware Update"));
        QCOMPARE(form.dialog.size(), QSize(657, 428));
    }

    // Checks that the ui members are declared in the expected order, that none is null, and that
    // each object is named exactly like its member.
    void membersInOrder()
    {
        FormOnly form;
        const std::vector<Member> members = membersByOffset(form.ui);
        const QStringList expected = {
            "gridLayout",     "label_8",      "cb_devices",  "label",     "le_filename",
            "pb_select_hex",  "label_4",      "tl_fw_name",  "pb_update", "label_5",
            "tl_fw_version",  "label_6",      "tl_fw_date",  "label_10",  "tl_fw_signature",
            "label_2",        "progress_bar", "label_3",     "te_logger", "pb_close",
        };
        QStringList actual;
        for (const Member& member : members) {
            actual << member.name;
            QVERIFY2(member.object != nullptr, member.name);
            QCOMPARE(member.object->objectName(), QString(member.name));
        }
        QCOMPARE(actual, expected);
        // The class holds only pointers, so its size equals the member count times the pointer
        // size. With 20 members on a 64-bit build that is 20 × 8 = 160 bytes, and any extra member
        // would break the equality.
        QCOMPARE(sizeof(Ui_UpdaterDialog), members.size() * sizeof(void*)); // no other member
        // The grid must be installed as the dialog's top-level layout, not only created.
        QCOMPARE(form.dialog.layout(), static_cast<QLayout*>(form.ui.gridLayout));
    }

    void grid_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("className");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("rowSpan");
        QTest::addColumn<QString>("text"); // null: the widget has no such text
        QTest::addColumn<bool>("bold");
        // A null QString marks a row whose text is not checked. The "" used elsewhere is empty but
        // not null, so an empty text is still compared.
        const QString none;
        QTest::newRow("label_8") << "label_8" << "QLabel" << 0 << 0 << 1 << "Device" << false;
        QTest::newRow("cb_devices") << "cb_devices" << "QComboBox" << 0 << 1 << 1 << none << false;
        QTest::newRow("label") << "label" << "QLabel" << 1 << 0 << 1 << "Firmware Image:" << false;
        QTest::newRow("le_filename") << "le_filename" << "QLineEdit" << 1 << 1 << 1 << "" << false;
        QTest::newRow("pb_select_hex") << "pb_select_hex" << "QPushButton" << 1 << 2 << 1
                                       << "Select HEX File" << false;
        QTest::newRow("label_4") << "label_4" << "QLabel" << 2 << 0 << 1 << "Name:" << false;
        QTest::newRow("tl_fw_name") << "tl_fw_name" << "QLabel" << 2 << 1 << 1 << "" << true;
        // The update button spans two rows, 2 and 3, in column 2.
        QTest::newRow("pb_update") << "pb_update" << "QPushButton" << 2 << 2 << 2 << "Start Update"
                                   << true;
        QTest::newRow("label_5") << "label_5" << "QLabel" << 3 << 0 << 1 << "Version:" << false;
        QTest::newRow("tl_fw_version") << "tl_fw_version" << "QLabel" << 3 << 1 << 1 << "" << true;
        QTest::newRow("label_6") << "label_6" << "QLabel" << 4 << 0 << 1 << "Date:" << false;
        QTest::newRow("tl_fw_date") << "tl_fw_date" << "QLabel" << 4 << 1 << 1 << "" << true;
        QTest::newRow("label_10") << "label_10" << "QLabel" << 5 << 0 << 1 << "Signature:" << false;
        QTest::newRow("tl_fw_signature") << "tl_fw_signature" << "QLabel" << 5 << 1 << 1 << "" << true;
        QTest::newRow("label_2") << "label_2" << "QLabel" << 6 << 0 << 1 << "Progress:" << false;
        QTest::newRow("progress_bar") << "progress_bar" << "QProgressBar" << 6 << 1 << 1 << none
                                      << false;
        QTest::newRow("label_3") << "label_3" << "QLabel" << 7 << 0 << 1 << "Info:" << false;
        // The log pane spans rows 7 and 8 in column 1.
        QTest::newRow("te_logger") << "te_logger" << "QTextBrowser" << 7 << 1 << 2 << none << false;
        QTest::newRow("pb_close") << "pb_close" << "QPushButton" << 8 << 2 << 1 << "Close" << false;
    }
    void grid()
    {
        QFETCH(QString, name);
        QFETCH(QString, className);
        QFETCH(int, row);
        QFETCH(int, column);
        QFETCH(int, rowSpan);
        QFETCH(QString, text);
        QFETCH(bool, bold);

        FormOnly form;
        auto* widget = form.dialog.findChild<QWidget*>(name);
        QVERIFY(widget != nullptr);
        // The class is passed as Latin-1 bytes. On failure the message names the widget's actual
        // class.
        QVERIFY2(widget->inherits(className.toLatin1()), widget->metaObject()->className());
        const int index = form.ui.gridLayout->indexOf(widget);
        QVERIFY(index >= 0);
        // The outputs start at -1 so that any value getPosition fails to write shows up as a
        // mismatch.
        int r = -1, c = -1, rs = -1, cs = -1;
        form.ui.gridLayout->getItemPosition(index, &r, &c, &rs, &cs);
        QCOMPARE(r, row);
        QCOMPARE(c, column);
        QCOMPARE(rs, rowSpan);
        // No widget spans more than one column.
        QCOMPARE(cs, 1);
        if (!text.isNull())
            QCOMPARE(widget->property("text").toString(), text);
        QCOMPARE(widget->font().bold(), bold);
        // A bold widget must also carry exactly this weight, not just any bold weight.
        if (bold)
            QCOMPARE(widget->font().weight(), 75);
    }

    void gridShapeAndEmptyCells()
    {
        FormOnly form;
        QGridLayout* grid = form.ui.gridLayout;
        // 9 rows by 3 columns give 27 cells. Minus the 6 empty ones listed below, that leaves 21
        // occupied cells. These are the 19 items plus one extra cell each for the two row spans,
        // since itemAtPosition returns a spanning item at every cell it covers.
        QCOMPARE(grid->rowCount(), 9);
        QCOMPARE(grid->columnCount(), 3);
        QCOMPARE(grid->count(), 19);
        const QList<QPoint> empty = {{2, 0}, {2, 4}, {2, 5}, {2, 6}, {2, 7}, {0, 8}}; // (column, row)
        for (int row = 0; row < 9; ++row) {
            for (int column = 0; column < 3; ++column) {
                const bool shouldBeEmpty = empty.contains(QPoint(column, row));
                QVERIFY2((grid->itemAtPosition(row, column) == nullptr) == shouldBeEmpty,
                         qPrintable(QString("row %1 column %2").arg(row).arg(column)));
            }
        }
    }

    void sizePolicies_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("horizontal");
        QTest::addColumn<int>("vertical");
        QTest::addColumn<int>("verticalStretch");
        // Only these three widgets are checked for exact policies. Their horizontal stretch must
        // be 0 in each case.
        QTest::newRow("label_10") << "label_10" << int(QSizePolicy::Preferred)
                                  << int(QSizePolicy::Minimum) << 0;
        QTest::newRow("tl_fw_signature") << "tl_fw_signature" << int(QSizePolicy::Preferred)
                                         << int(QSizePolicy::Minimum) << 0;
        QTest::newRow("te_logger") << "te_logger" << int(QSizePolicy::Expanding)
                                   << int(QSizePolicy::MinimumExpanding) << 10;
    }
    void sizePolicies()
    {
        QFETCH(QString, name);
        QFETCH(int, horizontal);
        QFETCH(int, vertical);
        QFETCH(int, verticalStretch);
        FormOnly form;
        auto* widget = form.dialog.findChild<QWidget*>(name);
        QVERIFY(widget != nullptr);
        const QSizePolicy policy = widget->sizePolicy();
        QCOMPARE(int(policy.horizontalPolicy()), horizontal);
        QCOMPARE(int(policy.verticalPolicy()), vertical);
        QCOMPARE(policy.horizontalStretch(), 0);
        QCOMPARE(policy.verticalStretch(), verticalStretch);
    }

    // Every grid item must be a widget, with no spacers. Of all of them, only the log pane has a
    // vertical stretch, and its value is 10.
    void onlyTheLogPaneStretches()
    {
        FormOnly form;
        for (int i = 0; i < form.ui.gridLayout->count(); ++i) {
            QWidget* widget = form.ui.gridLayout->itemAt(i)->widget();
            QVERIFY(widget != nullptr);
            const QSizePolicy policy = widget->sizePolicy();
            const int expected = widget == form.ui.te_logger ? 10 : 0;
            QVERIFY2(policy.horizontalStretch() == 0 && policy.verticalStretch() == expected,
                     qPrintable(widget->objectName()));
        }
    }

    void infoLabelAtTopLeftAndFileNameReadOnly()
    {
        FormOnly form;
        QCOMPARE(form.ui.label_3->alignment(), Qt::AlignLeft | Qt::AlignTop);
        QVERIFY(form.ui.le_filename->isReadOnly());
        // qobject_cast succeeds only if the object is a LogPane or a subclass, so the form builds
        // the log pane as that class rather than as a plain QTextBrowser.
        QVERIFY(qobject_cast<LogPane*>(form.ui.te_logger) != nullptr);
    }

    void formAloneWiresNothing()
    {
        // The log is created before the form, so warnings raised while setupUi runs are captured.
        guitest::MessageLog log;
        FormOnly form;
        QCOMPARE(log.messages(QtWarningMsg), QStringList());

        guitest::ModalResponder responder; // no plan: any dialog opened is a fault
        // A count of zero after the clicks shows that no button accepted, rejected or otherwise
        // finished the dialog.
        QSignalSpy finished(&form.dialog, &QDialog::finished);
        form.dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form.dialog));
        log.clear(); // the offscreen platform's own notes on showing
        // With no connections made by the form, each enabled button must click without effect and
        // leave the dialog visible.
        for (QPushButton* button : {form.ui.pb_select_hex, form.ui.pb_update, form.ui.pb_close}) {
            QVERIFY(button->isEnabled());
            QTest::mouseClick(button, Qt::LeftButton);
            QTest::qWait(20); // room for anything queued by the click
            QVERIFY2(form.dialog.isVisible(), qPrintable(button->objectName()));
        }
        QCOMPARE(finished.count(), 0);
        // The responder saw no modal dialog, so none of the clicks opened one.
        QCOMPARE(responder.seen().size(), 0);
        QCOMPARE(log.messages(QtWarningMsg), QStringList());
    }

    // Building the full dialog, inside a valid TestFolder, must log no warnings and no critical
    // messages.
    void dialogConstructionWarnsNothing()
    {
        guitest::TestFolder folder;
        QVERIFY(folder.isValid());
        guitest::MessageLog log;
        UpdaterDialog dialog;
        QCOMPARE(log.messages(QtWarningMsg), QStringList());
        QCOMPARE(log.messages(QtCriticalMsg), QStringList());
    }
};

// QTEST_MAIN creates the application and runs each private slot as a test, feeding each one the
// rows from its matching _data slot. The moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_MAIN(UpdaterFormTest)
#include "updater_form_test.moc"
