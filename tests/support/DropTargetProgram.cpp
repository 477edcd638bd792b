// Another application to drop on, for the drag-out tests: a window titled "Kestrune Drop Target"
// at the given place that takes a drag offering a file URL or PNG data with the copy action, as a
// file manager or an image editor would. On the drop it keeps what it got in the folder given as
// the first argument: the PNG data as "received.png" and a copy of each local file the URL list
// names, read at the moment of the drop, as "file-<name>". It reports on standard output, one line
// each: "ready", "entered <formats>" and "dropped <urls> urls, <bytes> png bytes".
//   kestrune_test_drop_target FOLDER X Y WIDTH HEIGHT
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class DropTarget final : public QWidget {
public:
    explicit DropTarget(QString folder)
        : m_folder(std::move(folder))
    {
        setWindowTitle(QStringLiteral("Kestrune Drop Target"));
        setAcceptDrops(true);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), m_hovered ? QColor(0x30, 0x60, 0x30) : QColor(0x30, 0x30, 0x38));
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Drop here"));
    }

    void dragEnterEvent(QDragEnterEvent* event) override
    {
        const QMimeData* data = event->mimeData();
        if (!data->hasUrls() && !data->hasFormat(QStringLiteral("image/png"))) {
            return;
        }
        event->setDropAction(Qt::CopyAction);
        event->accept();
        m_hovered = true;
        update();
        say(QStringLiteral("entered ") + data->formats().join(u' '));
    }

    void dragMoveEvent(QDragMoveEvent* event) override
    {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }

    void dragLeaveEvent(QDragLeaveEvent*) override
    {
        m_hovered = false;
        update();
    }

    void dropEvent(QDropEvent* event) override
    {
        const QMimeData* data = event->mimeData();
        const QByteArray png = data->data(QStringLiteral("image/png"));
        if (!png.isEmpty()) {
            write(QStringLiteral("received.png"), png);
        }
        for (const QUrl& url : data->urls()) {
            QFile file(url.toLocalFile());
            if (url.isLocalFile() && file.open(QIODevice::ReadOnly)) {
                write(QStringLiteral("file-") + QFileInfo(file.fileName()).fileName(), file.readAll());
            }
        }
        event->setDropAction(Qt::CopyAction);
        event->accept();
        m_hovered = false;
        update();
        say(QStringLiteral("dropped %1 urls, %2 png bytes").arg(data->urls().size()).arg(png.size()));
    }

private:
    void write(const QString& name, const QByteArray& bytes) const
    {
        QFile out(m_folder + u'/' + name);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(bytes);
        }
    }

    QString m_folder;
    bool m_hovered = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 6) {
        std::fprintf(stderr, "usage: kestrune_test_drop_target FOLDER X Y WIDTH HEIGHT\n");
        return 2;
    }
    DropTarget target(arguments.at(1));
    target.setGeometry(arguments.at(2).toInt(), arguments.at(3).toInt(), arguments.at(4).toInt(),
                       arguments.at(5).toInt());
    target.show();
    say(QStringLiteral("ready"));
    return QApplication::exec();
}
