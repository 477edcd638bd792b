#pragma once

#include "app/delivery/CaptureDragProvider.h"
#include "app/panels/CardCapturePromiseDelegate.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSizeF>

#include <functional>
#include <memory>
#include <optional>

class QDrag;

namespace Kestrune {

class CardMatteView;

// The drag-out of a corner card's capture, started from its thumbnail matte or its plate: the
// receiver gets the capture as a file (text/uri-list) that is on disk before it can drop.
class CardDragOut : public QObject {
    Q_OBJECT

public:
    struct Data {
        QImage fullImage;
        std::optional<QString> fileName;
        std::optional<QString> filePath;
        std::optional<QSizeF> pixelSize;
    };

    struct Provider {
        CaptureDragProvider provider;
        std::shared_ptr<CardCapturePromiseDelegate> delegate;
    };

    CardDragOut(CardMatteView* matte, Data data);

    std::function<void()> onDragWillBegin;
    std::function<void()> onDragEnded;

    // Runs the drag to its end (a nested event loop); this object may be gone when it returns.
    void beginDragOut();
    // The drag's provider and its file, or none when there is nothing to drag or the application
    // is quitting.
    std::optional<Provider> makeDragProvider();
    // Ends the drag with its outcome; public so a test can end one without a pointer.
    void dragSessionEnded(const std::shared_ptr<CardCapturePromiseDelegate>& delegate, bool dropped);

    // How a drag is run; replaced by tests that cannot move a real pointer.
    std::function<Qt::DropAction(QDrag*)> execDrag;

private:
    QPointer<CardMatteView> m_matte;
    Data m_data;
    std::weak_ptr<CardCapturePromiseDelegate> m_activeDragDelegate;
};

} // namespace Kestrune
