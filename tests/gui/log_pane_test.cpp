// The log pane: what a QTextBrowser shows for ordinary lines, and markup
// shown as the text it is.
#include "log_pane.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QtTest>

namespace {

// Every fragment's format, so that no part of the document is a link or bold.
QStringList formattedFragments(const QTextDocument& document)
{
    // Adds one "anchor: " or "bold: " entry, with the fragment's text, for each fragment that has
    // that format. An empty list therefore means the whole document is plain, and a fragment that
    // is both a link and bold gives two entries.
    QStringList found;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            // Both tests are made, so a fragment that only has an href, or is only marked as an
            // anchor, is still reported as a link.
            if (format.isAnchor() || !format.anchorHref().isEmpty())
                found << "anchor: " + it.fragment().text();
            // Any weight heavier than QFont::Normal counts as bold, so Medium or DemiBold would be
            // reported as well.
            if (format.fontWeight() > QFont::Normal)
                found << "bold: " + it.fragment().text();
        }
    }
    return found;
}

} // namespace

class LogPaneTest : public QObject {
    Q_OBJECT

private slots:
    // Each row is appended line by line to both a LogPane and a plain QTextBrowser, and the two
    // results must be the same.
    void ordinaryLinesAsAQTextBrowserShowsThem_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("worker lines") << QStringList{"Thread Started ", "Opening File ... ", "usb_handle=0"};
        QTest::newRow("check lines ending in a line feed")
            << QStringList{"Invalid Hash detected\n", "Version Tag: FIRMWARE_V1_2_3_2024_05_09\n",
                           "Thread Started "};
        QTest::newRow("single line") << QStringList{"only"};
        // Empty strings check that the pane's block count matches the reference's, however either
        // widget treats them.
        QTest::newRow("empty lines") << QStringList{"", "a", "", "", "b"};
        QTest::newRow("line feeds alone") << QStringList{"\n", "\n", "x"};
        QTest::newRow("inner line feeds and CRLF") << QStringList{"two\nlines", "crlf\r\nend\r\n"};
        QTest::newRow("blanks and tabs kept") << QStringList{"  lead", "tab\there", "trail   "};
        // These characters are special in HTML but form no tag, and the pane must show them just
        // as the reference does.
        QTest::newRow("comparisons and ampersands") << QStringList{"a < b", "c > d", "x & y"};
        QTest::newRow("non-ASCII") << QStringList{QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e"), "\u00e9t\u00e9"};
    }
    void ordinaryLinesAsAQTextBrowserShowsThem()
    {
        QFETCH(QStringList, lines);
        LogPane pane;
        QTextBrowser reference;
        for (const QString& line : lines) {
            // Both widgets get the same lines in the same order, so any difference comes from
            // LogPane alone.
            pane.append(line);
            reference.append(line);
        }
        QCOMPARE(pane.toPlainText(), reference.toPlainText());
        // The plain text alone would miss a different split into paragraphs that joins to the same
        // string, so the block counts are compared too.
        QCOMPARE(pane.document()->blockCount(), reference.document()->blockCount());
    }

    // Each text must come out literally, as its own paragraph, between "before" and "after".
    void markupShownAsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("bold tag") << "<b>x</b>";
        QTest::newRow("link") << "<a href='http://e'>y</a>";
        QTest::newRow("link after text") << "Version Tag: FIRMWARE_V<a href='http://e'>y</a>_0_0\n";
        QTest::newRow("entity") << "&lt;b&gt; and &amp;";
        QTest::newRow("html document") << "<html><body><h1>big</h1></body></html>";
        QTest::newRow("image") << "<img src='x.png'>";
        QTest::newRow("path") << "Error: Unable to open file '/tmp/<b>x</b>.hex'\n";
    }
    void markupShownAsText()
    {
        QFETCH(QString, text);
        LogPane pane;
        pane.append("before");
        pane.append(text);
        pane.append("after");
        QString expected = text;
        // A CRLF pair in a row would be expected as a single line feed.
        expected.replace("\r\n", "\n");
        // A row that ends in a line feed, such as "link after text", expects
        // "before\n...\n\nafter", which is an empty paragraph before "after".
        QCOMPARE(pane.toPlainText(), "before\n" + expected + "\nafter");
        QCOMPARE(formattedFragments(*pane.document()), QStringList());
        // The HTML export is searched as well, which catches a link or image that has no anchor
        // char format. The search ignores case.
        QVERIFY(!pane.toHtml().contains("<a href", Qt::CaseInsensitive));
        QVERIFY(!pane.toHtml().contains("<img", Qt::CaseInsensitive));
    }

    void markupThroughTheSlot()
    {
        // Signal connections by name reach the pane's own append, not QTextEdit's.
        LogPane pane;
        // The call goes through a base-class pointer, so only the meta-object lookup by name
        // decides which append runs.
        QTextBrowser* asBrowser = &pane;
        QVERIFY(QMetaObject::invokeMethod(asBrowser, "append", Q_ARG(QString, "<b>x</b>")));
        // The tags come back as text, which shows that the string went through the pane's own
        // slot.
        QCOMPARE(pane.toPlainText(), QString("<b>x</b>"));
    }

    void followsTheEndUnlessScrolledBack()
    {
        LogPane pane;
        QTextBrowser reference;
        // Both widgets are shown and exposed at 300 by 120 pixels, so they have real viewports and
        // real scroll ranges to compare.
        for (QTextBrowser* browser : {static_cast<QTextBrowser*>(&pane), &reference}) {
            browser->resize(300, 120);
            browser->show();
            QVERIFY(QTest::qWaitForWindowExposed(browser));
        }
        const auto appendBoth = [&](int count) {
            for (int i = 0; i < count; ++i) {
                const QString line = QString("line %1").arg(i);
                pane.append(line);
                reference.append(line);
            }
        };
        appendBoth(200);
        QScrollBar* scroll = pane.verticalScrollBar();
        // Two hundred lines cannot fit in 120 pixels, and a non-zero maximum keeps the following
        // checks meaningful.
        QVERIFY(scroll->maximum() > 0);
        QCOMPARE(scroll->value(), scroll->maximum());
        QCOMPARE(scroll->value(), reference.verticalScrollBar()->value());

        // Both widgets are scrolled to the top first. Twenty more lines must then leave both at 0,
        // so the pane matches QTextBrowser in not pulling a reader back to the end.
        scroll->setValue(0);
        reference.verticalScrollBar()->setValue(0);
        appendBoth(20);
        QCOMPARE(scroll->value(), 0);
        QCOMPARE(reference.verticalScrollBar()->value(), 0);
    }
};

// QTEST_MAIN creates the application object and runs the private slots. The .moc include is needed
// because the Q_OBJECT class lives in a .cpp file.
QTEST_MAIN(LogPaneTest)
#include "log_pane_test.moc"
