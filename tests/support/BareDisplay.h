#pragma once
// For end-to-end x11 tests: an X display of the test's own (Xvfb, no window manager and no system
// tray), for what the shared fixture cannot take: a display that goes away, say.
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace KestruneTest {

class BareDisplay {
public:
    BareDisplay()
    {
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        if (m_server.waitForStarted(10000)) {
            QElapsedTimer timer;
            timer.start();
            while (!m_number.contains('\n') && timer.elapsed() < 10000) {
                m_server.waitForReadyRead(200);
                m_number += m_server.readAllStandardOutput();
            }
        }
    }
    ~BareDisplay() { close(); }
    BareDisplay(const BareDisplay&) = delete;
    BareDisplay& operator=(const BareDisplay&) = delete;

    QString name() const { return m_number.contains('\n') ? ":" + QString::fromUtf8(m_number).trimmed() : QString(); }

    // Ends the X server, as the end of a session does.
    void close()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(5000);
        }
    }

    // Runs xdotool on this display; true when it succeeded.
    bool xdotool(const QStringList& arguments) const
    {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", name());
        tool.setProcessEnvironment(env);
        tool.start("xdotool", arguments);
        return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

private:
    QProcess m_server;
    QByteArray m_number;
};

} // namespace KestruneTest
