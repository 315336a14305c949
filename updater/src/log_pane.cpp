#include "log_pane.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

LogPane::LogPane(QWidget* parent) : QTextBrowser(parent) {}

void LogPane::append(const QString& text)
{
    QScrollBar* scroll = verticalScrollBar();
    const bool atBottom = scroll->value() >= scroll->maximum();
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    // The first line fills the empty first paragraph; later ones start their own.
    if (!document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
    cursor.endEditBlock();
    if (atBottom)
        scroll->setValue(scroll->maximum());
}
