/*
 * Runs a card's drag from the first move to its outcome. makeDragProvider starts the file,
 * beginDragOut puts its delegate into CardDragRetainer and runs the drag, and dragSessionEnded
 * either lets the delegate go or leaves it held until the file is made. The retainer is needed
 * because the card, and this object with it, can be destroyed while the drag's nested event loop
 * runs.
 */
#include "app/panels/CardDragOut.h"

#include "app/panels/CardDragRetainer.h"
#include "app/panels/CardMatteView.h"
#include "platform/log/SystemLog.h"

#include <QDrag>
#include <QFileInfo>
#include <QPainter>

namespace Kestrune {

CardDragOut::CardDragOut(CardMatteView* matte, Data data)
    : QObject(matte)
    , m_matte(matte)
    , m_data(std::move(data))
{
}

std::optional<CardDragOut::Provider> CardDragOut::makeDragProvider()
{
    if (m_data.fullImage.isNull() || !m_data.fileName) {
        return std::nullopt;
    }
    auto payload = std::make_shared<CardDragPayload>(m_data.fullImage, m_data.pixelSize);
    std::optional<QString> saved;
    // A delivered file that has since been moved or deleted is ignored, and a PNG is made from the
    // image instead.
    if (m_data.filePath && QFileInfo(*m_data.filePath).isFile()) {
        saved = m_data.filePath;
    }
    // A saved file keeps its own name. Otherwise only the last suffix is replaced, so
    // "shot.v2.jpg" becomes "shot.v2.png", matching the PNG bytes that are written.
    const QString name = saved ? QFileInfo(*saved).fileName() : QFileInfo(*m_data.fileName).completeBaseName() + QStringLiteral(".png");
    auto delegate = std::make_shared<CardCapturePromiseDelegate>(name, std::move(payload), saved);
    if (!delegate->start(this)) {
        return std::nullopt;
    }
    return Provider{CaptureDragProvider(std::nullopt, delegate->file()), delegate};
}

void CardDragOut::beginDragOut()
{
    auto made = makeDragProvider();
    if (!made || !m_matte) {
        return;
    }
    if (onDragWillBegin) {
        onDragWillBegin();
    }
    const std::shared_ptr<CardCapturePromiseDelegate> delegate = made->delegate;
    CardDragRetainer::hold(delegate);
    // The delegate owns this callback, so capturing it strongly would make a cycle that never
    // frees it. The locked pointer also keeps the delegate alive while release drops the
    // retainer's reference in the middle of its own callback.
    delegate->onFinished = [weak = std::weak_ptr(delegate)] {
        if (const auto alive = weak.lock()) {
            CardDragRetainer::release(alive.get());
        }
    };
    m_activeDragDelegate = delegate;
    KestrunePlatform::SystemLog::write(u"card", made->delegate->savedFilePath()
                                                    ? QStringLiteral("drag-out payload promise and saved file")
                                                    : QStringLiteral("drag-out payload promise"));

    // The drag image: the thumbnail stretched over the matte at 0.85 opacity.
    const QSize size = m_matte->size();
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setOpacity(0.85);
        painter.drawImage(QRect(QPoint(), size), m_matte->thumbnail());
    }
    auto* drag = new QDrag(m_matte);
    drag->setMimeData(made->provider.makeMimeData());
    drag->setPixmap(pixmap);
    drag->setHotSpot(m_matte->mapFromGlobal(QCursor::pos()));

    // From here on members may be touched only after checking self; the branches for a vanished
    // card use just the local delegate.
    const QPointer<CardDragOut> self(this);
    const Qt::DropAction action = execDrag ? execDrag(drag) : drag->exec(Qt::CopyAction, Qt::CopyAction);
    // The card may have ended while the drag ran.
    if (self) {
        dragSessionEnded(delegate, action != Qt::IgnoreAction);
    } else if (action == Qt::IgnoreAction) {
        CardDragRetainer::release(delegate.get());
        delegate->file()->discard();
    } else {
        // The drop was accepted but the card is gone, so the retainer keeps the delegate, with its
        // fallback timer as the upper bound.
        CardDragRetainer::promiseStarted(delegate);
    }
}

void CardDragOut::dragSessionEnded(const std::shared_ptr<CardCapturePromiseDelegate>& delegate, bool dropped)
{
    // Only the first end of the current drag settles its file. A second call for the same delegate
    // finds the weak pointer empty and goes straight to onDragEnded.
    if (m_activeDragDelegate.lock() == delegate) {
        m_activeDragDelegate.reset();
        if (dropped) {
            // The receiver reads the file now or soon; once it is made the delegate leaves the retainer.
            if (delegate->file()->isReady()) {
                CardDragRetainer::release(delegate.get());
            } else {
                CardDragRetainer::promiseStarted(delegate);
            }
        } else {
            CardDragRetainer::release(delegate.get());
            delegate->file()->discard();
            KestrunePlatform::SystemLog::write(u"card", QStringLiteral("drag-out ended without drop"));
        }
    }
    if (onDragEnded) {
        onDragEnded();
    }
}

} // namespace Kestrune
