// A Qt window whose accessibility tree and scrolling the scroll-probe tests read and drive: a
// QTextEdit of generated rows filling the window, or (with "--plain") a window with no scroll
// area at all. The window has no decorations, so the frame the window manager lists is the one
// Qt gives the accessibility bus (Qt reports its windows without their decorations). Prints
// "ready <x window id>" once shown, then "document <height> viewport <height>" in pixels.
// With "--render PATH" it writes the window as it would look tall enough for the whole document
// to PATH (PNG) instead of showing it, and exits. With "--bottom" the text starts scrolled to its
// end. Every Escape the window receives is printed as a line "key Escape".
//   kestrune_a11y_qt_window [--rows N] [--frame X,Y,W,H] [--plain] [--bottom] [--render PATH]
// ("--geometry" would be taken by Qt itself.)
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QScrollBar>
#include <QStringList>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>

namespace {

QString argumentAfter(const QStringList& arguments, const QString& flag, const QString& fallback)
{
    const qsizetype at = arguments.indexOf(flag);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : fallback;
}

// Row i of the generated document. Rows differ in length and wording, as lines of real text do:
// rows that repeat one sentence with another number would look alike to any tolerant comparison.
QString generatedRow(int i)
{
    static const QStringList words = {QStringLiteral("amber"),  QStringLiteral("quiet"), QStringLiteral("harbour"),
                                      QStringLiteral("lantern"), QStringLiteral("moss"),  QStringLiteral("signal"),
                                      QStringLiteral("wide"),    QStringLiteral("copper"), QStringLiteral("orbit"),
                                      QStringLiteral("drift")};
    QStringList row{QStringLiteral("row %1").arg(i)};
    quint32 state = 2654435761u * static_cast<quint32>(i + 1);
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    const quint32 count = 1 + next() % 12;
    for (quint32 k = 0; k < count; ++k) {
        row << words.at(static_cast<qsizetype>(next() % words.size()));
    }
    return row.join(' ');
}

// Tells the test of every Escape the application receives, whichever widget has the focus.
class EscapeLog : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape
            && watched->isWindowType()) {
            std::printf("key Escape\n");
            std::fflush(stdout);
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments();
    const int rows = argumentAfter(arguments, QStringLiteral("--rows"), QStringLiteral("300")).toInt();
    const QStringList g =
        argumentAfter(arguments, QStringLiteral("--frame"), QStringLiteral("200,120,720,760")).split(',');
    const QRect geometry(g.value(0).toInt(), g.value(1).toInt(), g.value(2).toInt(), g.value(3).toInt());

    auto* window = new QMainWindow(nullptr, Qt::FramelessWindowHint);
    QTextEdit* edit = nullptr;
    if (arguments.contains(QStringLiteral("--plain"))) {
        auto* label = new QLabel(QStringLiteral("nothing to scroll here"));
        label->setAlignment(Qt::AlignCenter);
        window->setCentralWidget(label);
    } else {
        edit = new QTextEdit;
        QStringList lines;
        for (int i = 0; i < rows; ++i) {
            lines << generatedRow(i);
        }
        edit->setPlainText(lines.join('\n'));
        edit->setReadOnly(true);
        edit->setLineWrapMode(QTextEdit::NoWrap);
        edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        window->setCentralWidget(edit);
    }
    const QString render = argumentAfter(arguments, QStringLiteral("--render"), QString());
    if (edit && !render.isEmpty()) {
        window->setGeometry(geometry);
        window->ensurePolished();
        edit->document()->setTextWidth(edit->viewport()->width());
        const int documentHeight = static_cast<int>(edit->document()->size().height());
        window->resize(geometry.width(), documentHeight + 2 * edit->frameWidth());
        return window->grab().toImage().save(render, "PNG") ? 0 : 1;
    }
    EscapeLog escapeLog;
    application.installEventFilter(&escapeLog);
    window->setWindowTitle(QStringLiteral("kestrune a11y qt"));
    window->setGeometry(geometry);
    window->show();
    const bool bottom = arguments.contains(QStringLiteral("--bottom"));
    QTimer::singleShot(300, [window, edit, bottom] {
        if (edit && bottom) {
            edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
        }
        std::printf("ready %llu\n", static_cast<unsigned long long>(window->winId()));
        if (edit) {
            const QScrollBar* bar = edit->verticalScrollBar();
            std::printf("document %d viewport %d\n", bar->maximum() - bar->minimum() + bar->pageStep(),
                        edit->viewport()->height());
        }
        std::fflush(stdout);
    });
    return QApplication::exec();
}
