#pragma once

#include "app/common/EditorTool.h"
#include "app/common/SettingsPane.h"
#include "kit/core/RawValue.h"
#include "kit/image/AnnotationColor.h"
#include "kit/image/AnnotationWeight.h"
#include "kit/image/CaptureOutput.h"
#include "kit/image/ExportEncoder.h"

#include <QJsonObject>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QtGlobal>

#include <map>
#include <optional>

namespace Kestrune {

class HotkeyAction;
class SettingsStore;

// The application's persisted settings: typed accessors named after their keys, over the
// settings store. Every read goes to the store at the moment of the call, every write straight
// to it. A missing value, one of the wrong type or one not among the allowed values reads as the
// setting's default; a setter handed a value it does not offer refuses it with one log line.
// Callable from any thread.
namespace Preferences {

enum class AppearanceChoice { system, dark, light };

constexpr auto rawValueTable(AppearanceChoice)
{
    return std::to_array<KestruneKit::RawValueEntry<AppearanceChoice>>({
        {AppearanceChoice::system, "system"},
        {AppearanceChoice::dark, "dark"},
        {AppearanceChoice::light, "light"},
    });
}

// A chord as a virtual key code and a Carbon modifier mask.
struct StoredChord {
    static constexpr quint32 command = 0x0100;
    static constexpr quint32 shift = 0x0200;
    static constexpr quint32 option = 0x0800;
    static constexpr quint32 control = 0x1000;

    quint32 keyCode = 0xFFFFFFFF;
    quint32 modifiers = 0;

    // The empty chord: the action holds no chord.
    static constexpr StoredChord none() { return {0xFFFFFFFF, 0}; }
    bool isNone() const { return *this == none(); }

    QJsonObject toJson() const;
    // None unless both keys hold whole numbers within 0 ... 2^32 - 1.
    static std::optional<StoredChord> fromJson(const QJsonValue& value);

    friend constexpr bool operator==(const StoredChord&, const StoredChord&) = default;
};

// The last area the user captured, for the repeat-area action. The rectangle is in points,
// relative to the display's origin.
struct AreaCapture {
    quint32 displayID = 0;
    std::optional<QString> displayUUID;
    QSizeF displaySize;
    QRectF rect;

    QJsonObject toJson() const;
    static std::optional<AreaCapture> fromJson(const QJsonValue& value);

    // Exact comparison: a NaN never compares equal.
    friend bool operator==(const AreaCapture& a, const AreaCapture& b);
};

// Keys of the store.
namespace Key {
inline const QString captureDirectoryBookmark = QStringLiteral("captureDirectoryBookmark");
inline const QString captureContainer = QStringLiteral("captureContainer");
inline const QString captureScale = QStringLiteral("captureScale");
inline const QString captureNameTemplate = QStringLiteral("captureNameTemplate");
inline const QString shutterSoundEnabled = QStringLiteral("shutterSoundEnabled");
inline const QString annotationInks = QStringLiteral("annotationInks");
inline const QString annotationWeights = QStringLiteral("annotationWeights");
inline const QString delayedCaptureSeconds = QStringLiteral("delayedCaptureSeconds");
inline const QString windowCaptureKeepsShadow = QStringLiteral("windowCaptureKeepsShadow");
inline const QString lastAreaCapture = QStringLiteral("lastAreaCapture");
inline const QString appearance = QStringLiteral("appearance");
inline const QString hotkeys = QStringLiteral("hotkeys");
inline const QString gifFramesPerSecond = QStringLiteral("gifFramesPerSecond");
inline const QString recordsMicrophone = QStringLiteral("recordsMicrophone");
inline const QString microphoneDeviceID = QStringLiteral("microphoneDeviceID");
inline const QString recordsComputerAudio = QStringLiteral("recordsComputerAudio");
inline const QString keepsAudioTracksSeparate = QStringLiteral("keepsAudioTracksSeparate");
inline const QString opensTrimAfterRecording = QStringLiteral("opensTrimAfterRecording");
inline const QString settingsPane = QStringLiteral("settingsPane");
inline const QString onboardingCompleted = QStringLiteral("onboardingCompleted");
inline const QString onboardingStepMarker = QStringLiteral("onboardingStepMarker");
inline const QString cornerCardHintShown = QStringLiteral("cornerCardHintShown");
} // namespace Key

// The store behind every accessor: the standard settings file unless replaced (tests).
SettingsStore& store();
void setStore(SettingsStore* store);

// Plain typed reads and writes for the keys that other parts of the application own. A value of
// another type reads as none; Booleans and integers must be numbers that are exactly such a value.
std::optional<bool> boolValue(const QString& key);
std::optional<qint64> integerValue(const QString& key);
std::optional<QString> stringValue(const QString& key);
void setBool(const QString& key, bool value);
void setInteger(const QString& key, qint64 value);
void setString(const QString& key, const QString& value);
void remove(const QString& key);

// The capture folder: the stored absolute path when it is still a folder (whether it can be
// written is learnt by writing); otherwise none, logged (the caller falls back to the Desktop).
// Asks the folder, which may not answer.
std::optional<QString> captureDirectory();
// The stored absolute path alone, unchecked: touches no file.
std::optional<QString> storedCaptureDirectory();
// Stores an absolute folder path, or removes the entry (back to the Desktop) for none. A relative
// path is refused with a log line.
void setCaptureDirectory(const std::optional<QString>& absolutePath);

KestruneKit::ExportEncoder::Container captureContainer();
void setCaptureContainer(KestruneKit::ExportEncoder::Container container);
KestruneKit::CaptureOutput::Scale captureScale();
QString captureNameTemplate();
bool shutterSoundEnabled();
bool windowCaptureKeepsShadow();
bool recordsMicrophone();
bool recordsComputerAudio();
bool keepsAudioTracksSeparate();
bool opensTrimAfterRecording();

int delayedCaptureSeconds();
void setDelayedCaptureSeconds(int seconds);
int gifFramesPerSecond();
void setGifFramesPerSecond(int framesPerSecond);

// The stored choice while the inputs as the sound server last listed them carry it (or the server
// has not answered); never waits on the server.
std::optional<QString> microphoneDeviceID();
// The stored choice as it is, without holding it against any listing: for callers that check it
// against a listing asked for elsewhere.
std::optional<QString> chosenMicrophoneDeviceID();
// Stores a choice the inputs as the server last listed them carry; never waits on the server.
void setMicrophoneDeviceID(const std::optional<QString>& id);

std::optional<AreaCapture> lastAreaCapture();
void setLastAreaCapture(const std::optional<AreaCapture>& area);

AppearanceChoice appearance();
void setAppearance(AppearanceChoice choice);

void setSettingsPane(SettingsPane pane);

std::map<EditorTool, KestruneKit::AnnotationColor> annotationInks();
void setInk(KestruneKit::AnnotationColor ink, EditorTool tool);
std::map<EditorTool, KestruneKit::AnnotationWeight> annotationWeights();
void setWeight(KestruneKit::AnnotationWeight weight, EditorTool tool);

// The chord of every action that holds one, stored chords before shipped ones.
std::map<HotkeyAction, StoredChord> hotkeys();
// Replaces the whole document; an action left out falls back to its shipped chord.
void setHotkeys(const std::map<HotkeyAction, StoredChord>& chords);
// Gives every action whose shipped chord another action has taken the empty chord, so that the
// chord is not registered twice. Run once before the chords are registered.
void settleHotkeys();

std::optional<KestruneKit::ExportEncoder::Container> container(const QString& raw);

} // namespace Preferences
} // namespace Kestrune
