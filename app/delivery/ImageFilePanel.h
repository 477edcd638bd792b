#pragma once

#include <QFileDialog>
#include <QString>

class QLineEdit;

namespace Kestrune {

// Qt's own file dialog (never the desktop's, which could hand back a path through a portal we
// cannot check) for choosing an image from outside, with one change: a path typed into it is
// never looked up on the interface thread. Qt's dialog asks the file system about every
// keystroke of a typed path there (its model and completer look each one up), and on a mount
// whose server has stopped answering, as a hung network mount, that lookup never returns and the
// whole interface freezes. Here the typed path is only text until it is chosen; a chosen path is
// asked about on a thread of its own, for a short while, only to learn whether it is a folder
// to enter, and otherwise taken as it is: whatever reads the file then bounds its own wait.
// Browsing the list still works as in Qt's dialog. Main thread.
class ImageFilePanel : public QFileDialog {
    Q_OBJECT
public:
    ImageFilePanel(QWidget* parent, const QString& title, const QString& acceptLabel);

    // The file chosen, once the panel was accepted; empty otherwise.
    QString chosenFile() const { return m_chosen; }

    // Forgets the last choice and typed path, for the panel's next use.
    void clearChoice();

    // The field the path is typed into.
    QLineEdit* pathField() const { return m_path; }

    // How long an accepted path's kind is waited for before it is taken as a file.
    static constexpr int folderQuestionMs = 500;

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* m_path = nullptr;
    QString m_chosen;
};

} // namespace Kestrune
