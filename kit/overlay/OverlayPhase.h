#pragma once

namespace KestruneKit {

// How far one display's pick has got. Only the area mode leaves idle: dragging while a selection
// is spanned, selected while the keyboard may move and commit it, captured once a region outcome
// was produced (the session no longer cancels then).
enum class OverlayPhase { idle, dragging, selected, captured };

} // namespace KestruneKit
