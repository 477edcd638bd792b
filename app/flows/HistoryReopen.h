#pragma once

#include "app/capture/CaptureSession.h"
#include "kit/image/CaptureRecord.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace Kestrune {

// Reopens captures from the history in the editor: the file is decoded on a worker, the capture
// gate is tested before and after that wait (a capture may have started meanwhile), and the
// reopened session is registered with its scan skipped and no hold of its own: the editor it
// opens takes the first hold. Nothing is written and the history does not change. Main thread.
namespace HistoryReopen {

// Where a reopened session goes: the shell points it at the editor at start-up.
using EditorOpener = std::function<void(std::shared_ptr<CaptureSession>)>;
void setEditorOpener(EditorOpener opener);

// The newest record whose file is still there; false (logged) when a capture is in flight, the
// history holds none or the reopen fails.
QCoro::Task<bool> reopenLatestCapture();

// Whether the record's capture was opened in the editor. A file that no longer decodes is
// reported to the user.
QCoro::Task<bool> reopenCapture(KestruneKit::CaptureRecord record);

} // namespace HistoryReopen
} // namespace Kestrune
