#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace KestruneKit {

// Where the desktop's login-start registration of the application stands.
enum class AutostartStatus { notRegistered, enabled, requiresApproval, notFound, unrecognized };

inline constexpr std::array<AutostartStatus, 5> allAutostartStatuses{
    AutostartStatus::notRegistered, AutostartStatus::enabled, AutostartStatus::requiresApproval,
    AutostartStatus::notFound, AutostartStatus::unrecognized};

// What the Open at login row shows: the switch and the note under it.
struct LaunchAtLoginRow {
    bool isOn = false;
    std::optional<QString> note;

    // An empty note is a note: it differs from no note.
    friend bool operator==(const LaunchAtLoginRow&, const LaunchAtLoginRow&) = default;
};

// Decides what the Open at login row shows; no platform calls.
namespace LaunchAtLogin {

extern const QString approvalNote;
extern const QString notAddedNote;
extern const QString keptNote;
extern const QString unrecognizedNote;
// The four notes above, in that order.
const QStringList& notes();
inline constexpr double noteWidth = 380;
inline constexpr double noteFontSize = 11.5;

// The row for a status alone, when nothing was asked.
LaunchAtLoginRow row(AutostartStatus status);
// The row right after the user turned the switch to `wish` and the status was read back: the
// status, not the wish, decides the switch; the note says what to do when they differ.
LaunchAtLoginRow row(bool afterAsking, AutostartStatus status);

} // namespace LaunchAtLogin
} // namespace KestruneKit
