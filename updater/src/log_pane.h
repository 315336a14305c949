// The dialog's log pane. Its lines come from outside the program too (image
// paths, header values), so every line shows as the text it is: nothing in it
// is taken for markup or a link.
#pragma once

#include <QTextBrowser>

class LogPane : public QTextBrowser {
    Q_OBJECT

public:
    explicit LogPane(QWidget* parent = nullptr);

public slots:
    // Adds the text as a new paragraph at the end, as plain text.
    void append(const QString& text);
};
