#include "app/delivery/ImageFilePanel.h"

#include "app/delivery/Abandonable.h"
#include "app/delivery/OpenedImageDelivery.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>

#include <sys/stat.h>

namespace Kestrune {

ImageFilePanel::ImageFilePanel(QWidget* parent, const QString& title, const QString& acceptLabel)
    : QFileDialog(parent, title)
{
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::ExistingFile);
    setAcceptMode(QFileDialog::AcceptOpen);
    setLabelText(QFileDialog::Accept, acceptLabel);
    setNameFilter(QStringLiteral("Images (%1)").arg(OpenedImageDelivery::openableTypes().join(QLatin1Char(' '))));

    // Qt's own field, whose every change the dialog looks up, stays hidden; ours takes its place.
    auto* own = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto* grid = own ? qobject_cast<QGridLayout*>(own->parentWidget()->layout()) : nullptr;
    m_path = new QLineEdit(this);
    m_path->setObjectName(QStringLiteral("typedPathEdit"));
    if (grid && grid->indexOf(own) >= 0) {
        int row = 0;
        int column = 0;
        int rows = 0;
        int columns = 0;
        grid->getItemPosition(grid->indexOf(own), &row, &column, &rows, &columns);
        own->hide();
        grid->addWidget(m_path, row, column, rows, columns);
        setTabOrder(own, m_path);
    }
    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* open = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
    // A file picked in the list, or given by selectFile, shows in the field as its name, as in Qt's
    // dialog (the list only holds what its folder already listed).
    connect(this, &QFileDialog::currentChanged, m_path, [this](const QString& path) {
        if (!m_path->hasFocus() && !path.isEmpty()) {
            m_path->setText(path.section(QLatin1Char('/'), -1));
        }
    });
    if (own) {
        connect(own, &QLineEdit::textChanged, m_path, [this](const QString& text) {
            if (!m_path->hasFocus()) {
                m_path->setText(text);
            }
        });
    }
    // The dialog judges its Open button by its own field; a typed path enables it.
    const auto enable = [open, this] {
        if (open && !m_path->text().trimmed().isEmpty()) {
            open->setEnabled(true);
        }
    };
    connect(m_path, &QLineEdit::textChanged, this, enable);
    connect(this, &QFileDialog::currentChanged, this, enable);
    connect(m_path, &QLineEdit::returnPressed, this, &ImageFilePanel::accept);
}

void ImageFilePanel::clearChoice()
{
    m_chosen.clear();
    m_path->clear();
    setResult(0);
}

void ImageFilePanel::showEvent(QShowEvent* event)
{
    QFileDialog::showEvent(event);
    m_path->setFocus();
}

void ImageFilePanel::accept()
{
    const QString typed = m_path->text().trimmed();
    if (typed.isEmpty()) {
        return;
    }
    // The folder shown is the dialog's own string: no lookup.
    const QString path = QDir::isAbsolutePath(typed) ? QDir::cleanPath(typed)
                                                     : QDir::cleanPath(directory().absolutePath() + QLatin1Char('/') + typed);
    // A folder is entered; anything else, or a path whose file system does not answer in time,
    // is the choice.
    const std::optional<bool> folder = untilAbandoned<bool>(
        [name = QFile::encodeName(path)] {
            struct stat status {};
            return ::stat(name.constData(), &status) == 0 && S_ISDIR(status.st_mode);
        },
        std::chrono::steady_clock::now() + std::chrono::milliseconds(folderQuestionMs), {}, {});
    if (folder.value_or(false)) {
        setDirectory(path);
        m_path->clear();
        return;
    }
    m_chosen = path;
    QDialog::accept();
}

} // namespace Kestrune
