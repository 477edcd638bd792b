#pragma once
// For x11 tests: random pixels over a rectangle of the display, exactly where they are put, past
// the window manager. A capture of it shows every pixel in its place, and its PNG is large and slow
// to encode.
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QRect>
#include <QWidget>

namespace KestruneTest {

class NoiseWindow : public QWidget {
public:
    explicit NoiseWindow(const QRect& geometry, quint32 seed = 19)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint)
        , m_noise(geometry.size(), QImage::Format_RGB32)
    {
        QRandomGenerator random(seed);
        for (int y = 0; y < m_noise.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(m_noise.scanLine(y));
            for (int x = 0; x < m_noise.width(); ++x) {
                row[x] = 0xff000000u | (random.generate() & 0xffffffu);
            }
        }
        setGeometry(geometry);
    }

    const QImage& noise() const { return m_noise; }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, m_noise); }

private:
    QImage m_noise;
};

} // namespace KestruneTest
