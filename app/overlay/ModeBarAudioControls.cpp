/*
 * Finds the name to show for the chosen microphone, falling back to the default input's name and
 * then to "None".
 */
#include "app/overlay/ModeBarAudioControls.h"

namespace Kestrune {

QString ModeBarAudioControls::microphoneName() const
{
    const QString none = QStringLiteral("None");
    switch (microphone.kind) {
    case Microphone::Kind::none:
        return none;
    case Microphone::Kind::systemDefault:
        return systemDefaultName.value_or(none);
    case Microphone::Kind::device:
        for (const Device& d : devices) {
            if (d.id == microphone.id) {
                return d.name;
            }
        }
        return systemDefaultName.value_or(none);
    }
    return none;
}

} // namespace Kestrune
