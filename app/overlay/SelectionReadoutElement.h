#pragma once

#include <QObject>
#include <QRectF>
#include <QString>

namespace Kestrune {

class SelectionChromeView;

// What assistive technology sees for the selection chrome's readout plate, which is drawn rather
// than a widget: a static text named by the readout's label, with the readout's text as its value
// and the plate as its frame. The chrome owns it and lists it as its child while it has a readout.
class SelectionReadoutElement : public QObject {
    Q_OBJECT
public:
    explicit SelectionReadoutElement(SelectionChromeView* chrome);

    SelectionChromeView* chrome() const;

    QString label;
    QString value;
    // In the chrome's coordinates; empty while there is no readout.
    QRectF frame;
};

} // namespace Kestrune
