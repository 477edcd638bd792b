#pragma once

#include "kit/settings/LaunchAtLogin.h"

#include <QString>

namespace Kestrune {

// The application's start at login, as an XDG autostart entry ("kestrune.desktop" in the
// autostart folder of the user's configuration). Only an entry that we wrote is ours: one that
// someone else put there reads as unrecognized and is never replaced or removed. Main thread.
namespace AutostartEntry {

// $XDG_CONFIG_HOME/autostart/kestrune.desktop, ~/.config when the variable is unset or relative.
QString entryPath();

// The desktop entry that starts `executable` (an absolute path) at login.
QString entryText(const QString& executable);
// The Exec value for an absolute path: the path quoted and escaped so that spaces, quotes, "$",
// "`", "\" and "%" stay part of it.
QString execValue(const QString& executable);
// The program an Exec value names (its first argument, unquoted and unescaped); empty when the
// value does not parse.
QString execProgram(const QString& execValue);

} // namespace AutostartEntry

// Where the entry stands: none or hidden → notRegistered; ours → enabled; ours but turned off in
// the desktop's tool → requiresApproval; ours, naming a program that no longer exists →
// notFound; unreadable or not ours → unrecognized (logged).
KestruneKit::AutostartStatus autostartStatus();

// Writes our entry for the running executable (true) or removes our entry (false). An entry that
// was turned off in the desktop's tool stays off, one not ours stays untouched; a failure is
// logged with the system's text and the status read afterwards tells where things stand.
void setAutostartEnabled(bool wish);
void setAutostartEnabled(bool wish, const QString& executable);

// Opens the desktop's Startup Applications tool where one is installed; otherwise logs and tells
// the user, in an alert, where the autostart entry lives.
void openStartupApplications();

} // namespace Kestrune
