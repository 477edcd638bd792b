/*
 * Reads and writes the user's settings as JSON values under string keys in one store. Getters
 * decode strictly and give a default or none for whatever is absent, malformed or no longer
 * offered, and they leave the stored value as it is. Setters for limited choices check the value
 * first and log a refusal, so the earlier setting stays. Inks, weights and hot keys are whole
 * documents under one key: changing them means reading, decoding and writing back the full object,
 * with an undecodable one copied to another key first. Hot keys also combine stored chords with
 * shipped ones, and a stored chord wins over another action's shipped chord.
 */
#include "app/common/Preferences.h"

#include "app/common/MicrophoneDevice.h"
#include "app/common/HotkeyAction.h"
#include "app/common/SettingsStore.h"
#include "kit/image/CaptureName.h"
#include "platform/log/SystemLog.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace Kestrune::Preferences {

using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationWeight;
using KestruneKit::CaptureOutput;
using KestruneKit::fromRawValue;
using KestruneKit::rawValue;
using KestruneKit::ExportEncoder::Container;

namespace {

// Not owned. Null means the standard store; anything else must stay alive until setStore()
// replaces it.
std::atomic<SettingsStore*> replacementStore{nullptr};

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"settings", message);
}

// A whole number within the given range, from a JSON number that is exactly that number.
std::optional<qint64> exactInteger(const QJsonValue& value, qint64 lowest, qint64 highest)
{
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    // Fractions such as 2.5 are refused rather than rounded.
    if (!std::isfinite(number) || std::trunc(number) != number) {
        return std::nullopt;
    }
    // Large whole numbers are kept exactly as integers; toInteger reads them without rounding.
    const qint64 whole = value.toInteger(std::numeric_limits<qint64>::min());
    // toInteger falls back to the lowest qint64 when the number does not fit. For 1e300 that
    // fallback differs from the number when compared as a double, so it is refused. A genuine
    // lowest value compares equal and passes if the range allows it.
    if (static_cast<double>(whole) != number || whole < lowest || whole > highest) {
        return std::nullopt;
    }
    return whole;
}

std::optional<double> finiteNumber(const QJsonValue& value)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble())) {
        return std::nullopt;
    }
    return value.toDouble();
}

// The range is checked before the cast, so no bits are lost: 4294967295 passes, while 4294967296
// and -1 give none.
std::optional<quint32> unsigned32(const QJsonValue& value)
{
    const auto number = exactInteger(value, 0, std::numeric_limits<quint32>::max());
    if (!number) {
        return std::nullopt;
    }
    return static_cast<quint32>(*number);
}

// An array of exactly two finite numbers.
std::optional<std::pair<double, double>> numberPair(const QJsonValue& value)
{
    // toArray gives an empty array for any other kind of value, so reading it before the isArray
    // check does no harm.
    const QJsonArray array = value.toArray();
    if (!value.isArray() || array.size() != 2) {
        return std::nullopt;
    }
    const auto first = finiteNumber(array.at(0));
    const auto second = finiteNumber(array.at(1));
    if (!first || !second) {
        return std::nullopt;
    }
    return std::pair{*first, *second};
}

// A stored JSON object whose every value is a string; none when absent or malformed.
std::optional<std::map<QString, QString>> stringDictionary(const std::optional<QJsonValue>& stored)
{
    if (!stored || !stored->isObject()) {
        return std::nullopt;
    }
    std::map<QString, QString> result;
    const QJsonObject object = stored->toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString()) {
            // One wrong entry rejects the whole document. Skipping it instead would let the next
            // write drop that entry without a copy being kept aside. An empty object is valid and
            // gives an empty map.
            return std::nullopt;
        }
        result[it.key()] = it.value().toString();
    }
    return result;
}

// As strict as stringDictionary: a single chord that does not decode makes the whole result none.
// Absent and malformed look alike in the result, so callers that need the difference keep the
// stored value too.
std::optional<std::map<QString, StoredChord>> chordDictionary(const std::optional<QJsonValue>& stored)
{
    if (!stored || !stored->isObject()) {
        return std::nullopt;
    }
    std::map<QString, StoredChord> result;
    const QJsonObject object = stored->toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto chord = StoredChord::fromJson(it.value());
        if (!chord) {
            return std::nullopt;
        }
        result[it.key()] = *chord;
    }
    return result;
}

// Before a write replaces a stored document that does not decode, the document is kept under
// "<key>.unreadable" (or "<key>.unreadable-2", ... when that is taken) so that the user's entries
// are not lost.
void keepAsideIfUnreadable(const QString& key, const std::optional<QJsonValue>& stored, bool decoded)
{
    // An absent document has nothing to lose, and the entries of a decoded one are in the caller's
    // hands.
    if (!stored || decoded) {
        return;
    }
    // Each unreadable document keeps its own key: one kept aside earlier is never replaced.
    QString aside = key + QStringLiteral(".unreadable");
    // The loop ends at the first free key. With ".unreadable" and ".unreadable-2" taken, it tries
    // both and stops at ".unreadable-3".
    for (int number = 2; store().value(aside).has_value(); ++number) {
        aside = key + QStringLiteral(".unreadable-") + QString::number(number);
    }
    store().setValue(aside, *stored);
    log(QStringLiteral("%1 was unreadable, kept aside as %2").arg(key, aside));
}

// Two chords are the same when both key code and modifiers match. The comparator type is a
// function pointer, so it has to be passed to the constructor; a default-constructed set would
// hold a null one.
std::set<StoredChord, bool (*)(const StoredChord&, const StoredChord&)> makeChordSet()
{
    return std::set<StoredChord, bool (*)(const StoredChord&, const StoredChord&)>(
        [](const StoredChord& a, const StoredChord& b) {
            return std::pair{a.keyCode, a.modifiers} < std::pair{b.keyCode, b.modifiers};
        });
}

// The chords stored under the storage keys of the registration order, other than the empty one.
auto takenChords(const std::map<QString, StoredChord>& stored)
{
    auto taken = makeChordSet();
    for (const HotkeyAction& action : HotkeyAction::registrationOrder()) {
        const auto found = stored.find(action.storageKey());
        // A stored none means that the action has no chord, so it claims nothing. Counting it
        // would make none look like a chord in use.
        if (found != stored.end() && !found->second.isNone()) {
            taken.insert(found->second);
        }
    }
    return taken;
}

// A none chord is written like any other. Its entry must exist, because hotkeys() reads a missing
// one as permission to use the shipped chord.
QJsonObject encodeChords(const std::map<QString, StoredChord>& chords)
{
    QJsonObject object;
    for (const auto& [key, chord] : chords) {
        object.insert(key, chord.toJson());
    }
    return object;
}

// The fallback covers both an absent key and a value that does not read as a bool.
bool readBool(const QString& key, bool fallback)
{
    return boolValue(key).value_or(fallback);
}

// The tools whose ink, or whose weight, the settings keep: the tools' own traits decide.
std::vector<EditorTool> toolsThat(bool (*carries)(EditorTool))
{
    std::vector<EditorTool> tools;
    for (const auto& entry : rawValueTable(EditorTool{})) {
        if (carries(entry.value)) {
            tools.push_back(entry.value);
        }
    }
    return tools;
}

// Getters and setters check against these same lists. The defaults given by the getters, 3 seconds
// and 15 frames, must stay in them, or the setters would refuse the default.
constexpr std::array offeredDelays{3, 5, 10};
constexpr std::array offeredFrameRates{10, 15, 20, 25};

template <std::size_t N>
std::optional<int> offeredInteger(const QString& key, const std::array<int, N>& offered)
{
    const auto stored = integerValue(key);
    // The comparison is made on the full 64-bit value, before the cast to int. A stored 4294967299
    // is therefore refused instead of being cut down to 3.
    if (stored && std::find(offered.begin(), offered.end(), *stored) != offered.end()) {
        return static_cast<int>(*stored);
    }
    return std::nullopt;
}

// Sets one entry of a string dictionary document, keeping an undecodable one aside first.
void setDictionaryEntry(const QString& key, const QString& entry, const QString& value)
{
    const auto stored = store().value(key);
    const auto decoded = stringDictionary(stored);
    // This has to come before setValue below, which overwrites the only other copy of the
    // document.
    keepAsideIfUnreadable(key, stored, decoded.has_value());
    QJsonObject object;
    // Existing entries are carried over, including names that the application does not recognise.
    // After an undecodable document the new one starts with just the entry being set.
    for (const auto& [name, text] : decoded.value_or(std::map<QString, QString>{})) {
        object.insert(name, text);
    }
    // Inserted last so that it replaces an older value of the same name.
    object.insert(entry, value);
    store().setValue(key, object);
}

} // namespace

// --- chords and areas ----------------------------------------------------------------------------

QJsonObject StoredChord::toJson() const
{
    // qint64 holds the whole unsigned 32-bit range, and JSON integers of that size read back
    // exactly through unsigned32.
    return QJsonObject{{QStringLiteral("keyCode"), qint64(keyCode)}, {QStringLiteral("modifiers"), qint64(modifiers)}};
}

std::optional<StoredChord> StoredChord::fromJson(const QJsonValue& value)
{
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    // A missing member comes back as an undefined value, which is not a number, so it is refused
    // in the same way as a wrong one.
    const auto keyCode = unsigned32(object.value(QStringLiteral("keyCode")));
    const auto modifiers = unsigned32(object.value(QStringLiteral("modifiers")));
    if (!keyCode || !modifiers) {
        return std::nullopt;
    }
    return StoredChord{*keyCode, *modifiers};
}

// The rectangle is stored as origin and extent: x 10, y 20, width 300, height 200 becomes [[10,
// 20], [300, 200]]. fromJson expects exactly this nesting.
QJsonObject AreaCapture::toJson() const
{
    QJsonObject object{
        {QStringLiteral("displayID"), qint64(displayID)},
        {QStringLiteral("displaySize"), QJsonArray{displaySize.width(), displaySize.height()}},
        {QStringLiteral("rect"), QJsonArray{QJsonArray{rect.x(), rect.y()}, QJsonArray{rect.width(), rect.height()}}},
    };
    // The key is left out when there is no UUID, which fromJson reads back as none.
    if (displayUUID) {
        object.insert(QStringLiteral("displayUUID"), *displayUUID);
    }
    return object;
}

std::optional<AreaCapture> AreaCapture::fromJson(const QJsonValue& value)
{
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    const auto displayID = unsigned32(object.value(QStringLiteral("displayID")));
    const auto size = numberPair(object.value(QStringLiteral("displaySize")));
    // A missing or wrong "rect" becomes an empty array and fails the size check below.
    const QJsonArray rect = object.value(QStringLiteral("rect")).toArray();
    if (!displayID || !size || rect.size() != 2) {
        return std::nullopt;
    }
    const auto origin = numberPair(rect.at(0));
    const auto extent = numberPair(rect.at(1));
    if (!origin || !extent) {
        return std::nullopt;
    }
    AreaCapture area;
    area.displayID = *displayID;
    const QJsonValue uuid = object.value(QStringLiteral("displayUUID"));
    // The UUID is optional: absent or null leaves it unset. A value of another type marks the area
    // as malformed, and the whole of it is refused.
    if (uuid.isString()) {
        area.displayUUID = uuid.toString();
    } else if (!uuid.isUndefined() && !uuid.isNull()) {
        return std::nullopt;
    }
    area.displaySize = QSizeF(size->first, size->second);
    area.rect = QRectF(origin->first, origin->second, extent->first, extent->second);
    return area;
}

bool operator==(const AreaCapture& a, const AreaCapture& b)
{
    // QSizeF and QRectF compare fuzzily; the stored value compares exactly.
    return a.displayID == b.displayID && a.displayUUID == b.displayUUID
        && a.displaySize.width() == b.displaySize.width() && a.displaySize.height() == b.displaySize.height()
        && a.rect.x() == b.rect.x() && a.rect.y() == b.rect.y() && a.rect.width() == b.rect.width()
        && a.rect.height() == b.rect.height();
}

// --- the store -----------------------------------------------------------------------------------

SettingsStore& store()
{
    // Loaded once, so the null test and the dereference see the same pointer even if setStore()
    // runs in between.
    SettingsStore* replaced = replacementStore.load();
    return replaced != nullptr ? *replaced : SettingsStore::standard();
}

// Only the pointer is kept: the caller still owns the store. Passing null brings the standard
// store back.
void setStore(SettingsStore* replacement)
{
    replacementStore.store(replacement);
}

std::optional<bool> boolValue(const QString& key)
{
    const auto stored = store().value(key);
    if (!stored) {
        return std::nullopt;
    }
    if (stored->isBool()) {
        return stored->toBool();
    }
    // The numbers 0 and 1 count as false and true. Other numbers, and strings such as "true", give
    // none, so the caller's fallback applies.
    if (const auto number = exactInteger(*stored, 0, 1)) {
        return *number == 1;
    }
    return std::nullopt;
}

std::optional<qint64> integerValue(const QString& key)
{
    const auto stored = store().value(key);
    if (!stored) {
        return std::nullopt;
    }
    // The full range is allowed here; limits for a particular setting are up to the caller.
    return exactInteger(*stored, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
}

// An empty string is returned as a value, not as none. Settings for which empty means unset test
// for it themselves.
std::optional<QString> stringValue(const QString& key)
{
    const auto stored = store().value(key);
    if (!stored || !stored->isString()) {
        return std::nullopt;
    }
    return stored->toString();
}

void setBool(const QString& key, bool value)
{
    store().setValue(key, value);
}

void setInteger(const QString& key, qint64 value)
{
    store().setValue(key, value);
}

void setString(const QString& key, const QString& value)
{
    store().setValue(key, value);
}

void remove(const QString& key)
{
    store().remove(key);
}

// --- capture -------------------------------------------------------------------------------------

std::optional<QString> storedCaptureDirectory()
{
    const auto path = stringValue(Key::captureDirectoryBookmark);
    // The key holds a plain path. A relative one would depend on the process's working directory,
    // so it counts as no choice at all.
    if (!path || !QDir::isAbsolutePath(*path)) {
        return std::nullopt;
    }
    return path;
}

// Narrows the stored choice to a folder that exists now. The setting itself is not removed, so a
// folder on a drive that is mounted again later is used again.
std::optional<QString> captureDirectory()
{
    const auto path = storedCaptureDirectory();
    if (!path) {
        return std::nullopt;
    }
    // Whether the folder can be written is learnt by writing: a refused write takes the
    // delivery's rescue path, which tells the user. A folder that is gone falls back here.
    const QFileInfo info(*path);
    // Tested before isDir, which is also false for a missing path, so that the log can tell the
    // two cases apart.
    if (!info.exists()) {
        log(QStringLiteral("capture folder %1 no longer exists, using the Desktop").arg(*path));
        return std::nullopt;
    }
    if (!info.isDir()) {
        log(QStringLiteral("capture folder %1 is not a folder, using the Desktop").arg(*path));
        return std::nullopt;
    }
    return *path;
}

void setCaptureDirectory(const std::optional<QString>& absolutePath)
{
    // None clears the choice, whereas a relative path below is refused and leaves the earlier
    // choice in place.
    if (!absolutePath) {
        remove(Key::captureDirectoryBookmark);
        return;
    }
    if (!QDir::isAbsolutePath(*absolutePath)) {
        log(QStringLiteral("capture folder %1 is not an absolute path, not stored").arg(*absolutePath));
        return;
    }
    // The path is normalised before storing: "/home/u/../u/Shots/" is kept as "/home/u/Shots".
    setString(Key::captureDirectoryBookmark, QDir::cleanPath(*absolutePath));
}

// Only translates the text. Whether this computer offers the format is a separate question, which
// captureContainer() and setCaptureContainer() settle.
std::optional<Container> container(const QString& raw)
{
    return fromRawValue<Container>(raw);
}

Container captureContainer()
{
    const auto& available = CaptureOutput::availableContainers();
    if (const auto raw = stringValue(Key::captureContainer)) {
        // The stored text is compared with the available formats only. A format that is known but
        // not available here therefore gives the default, and the stored choice stays for when it
        // becomes available.
        for (Container offered : available) {
            if (rawValue(offered) == *raw) {
                return offered;
            }
        }
    }
    return CaptureOutput::defaultOutput().container;
}

void setCaptureContainer(Container value)
{
    const auto& available = CaptureOutput::availableContainers();
    // A refused format leaves the earlier setting untouched.
    if (std::find(available.begin(), available.end(), value) == available.end()) {
        log(QStringLiteral("capture format %1 is not offered on this computer, not stored").arg(rawValue(value)));
        return;
    }
    setString(Key::captureContainer, rawValue(value));
}

CaptureOutput::Scale captureScale()
{
    const auto raw = stringValue(Key::captureScale);
    const auto scale = raw ? fromRawValue<CaptureOutput::Scale>(*raw) : std::nullopt;
    // An absent setting and a text that names no scale both end at the default output's scale.
    return scale.value_or(CaptureOutput::defaultOutput().scale);
}

QString captureNameTemplate()
{
    const auto stored = stringValue(Key::captureNameTemplate);
    // Trimming serves only the test for a blank template. A template with spaces around it is
    // returned with those spaces.
    if (stored && !stored->trimmed().isEmpty()) {
        return *stored;
    }
    return KestruneKit::CaptureName::defaultTemplate;
}

// The shutter sound and the window shadow are on until the user turns them off; the four audio and
// trim settings below start off.
bool shutterSoundEnabled() { return readBool(Key::shutterSoundEnabled, true); }
bool windowCaptureKeepsShadow() { return readBool(Key::windowCaptureKeepsShadow, true); }
bool recordsMicrophone() { return readBool(Key::recordsMicrophone, false); }
bool recordsComputerAudio() { return readBool(Key::recordsComputerAudio, false); }
bool keepsAudioTracksSeparate() { return readBool(Key::keepsAudioTracksSeparate, false); }
bool opensTrimAfterRecording() { return readBool(Key::opensTrimAfterRecording, false); }

// A stored delay that is not offered, such as 7, reads as 3. The stored number is not corrected.
int delayedCaptureSeconds()
{
    return offeredInteger(Key::delayedCaptureSeconds, offeredDelays).value_or(3);
}

void setDelayedCaptureSeconds(int seconds)
{
    // Refusing here keeps the earlier delay; storing an unoffered one would only make the getter
    // return its default.
    if (std::find(offeredDelays.begin(), offeredDelays.end(), seconds) == offeredDelays.end()) {
        log(QStringLiteral("delay of %1 seconds is not offered, not stored").arg(seconds));
        return;
    }
    setInteger(Key::delayedCaptureSeconds, seconds);
}

// Same rule as the delay: a stored 12 is not in the list and reads as 15.
int gifFramesPerSecond()
{
    return offeredInteger(Key::gifFramesPerSecond, offeredFrameRates).value_or(15);
}

void setGifFramesPerSecond(int framesPerSecond)
{
    if (std::find(offeredFrameRates.begin(), offeredFrameRates.end(), framesPerSecond) == offeredFrameRates.end()) {
        log(QStringLiteral("GIF frame rate %1 is not offered, not stored").arg(framesPerSecond));
        return;
    }
    setInteger(Key::gifFramesPerSecond, framesPerSecond);
}

// --- recording -----------------------------------------------------------------------------------

std::optional<QString> chosenMicrophoneDeviceID()
{
    // This is the user's choice as stored, whether or not such an input is connected;
    // microphoneDeviceID() adds that check. Empty text counts as no choice.
    const auto stored = stringValue(Key::microphoneDeviceID);
    if (!stored || stored->isEmpty()) {
        return std::nullopt;
    }
    return stored;
}

std::optional<QString> microphoneDeviceID()
{
    const auto stored = chosenMicrophoneDeviceID();
    if (!stored) {
        return std::nullopt;
    }
    // Held against the inputs as the server last listed them, never waiting for it; a server that
    // does not answer says nothing about the chosen input: it is kept.
    const MicrophoneDiscovery discovery = MicrophoneDevice::known();
    // A listed input is returned, and so is an unlisted one while the listing is stale. Only a
    // listing that is not stale and lacks the input gives none, and even then the stored choice
    // stays, so the input is used again once it is listed.
    if (!MicrophoneDevice::lookup(*stored, discovery) && !discovery.stale) {
        return std::nullopt;
    }
    return stored;
}

void setMicrophoneDeviceID(const std::optional<QString>& id)
{
    // None and empty text both remove the key, so no empty identifier is written.
    if (!id || id->isEmpty()) {
        remove(Key::microphoneDeviceID);
        return;
    }
    // An input has to be in the known listing to be stored; otherwise the earlier choice stays.
    if (!MicrophoneDevice::lookup(*id, MicrophoneDevice::known())) {
        log(QStringLiteral("no input on this computer carries the microphone %1, not stored").arg(*id));
        return;
    }
    setString(Key::microphoneDeviceID, *id);
}

// --- last area, appearance, pane -----------------------------------------------------------------

std::optional<AreaCapture> lastAreaCapture()
{
    const auto stored = store().value(Key::lastAreaCapture);
    // An area that does not decode reads as none, the same as one never stored.
    return stored ? AreaCapture::fromJson(*stored) : std::nullopt;
}

void setLastAreaCapture(const std::optional<AreaCapture>& area)
{
    if (!area) {
        remove(Key::lastAreaCapture);
        return;
    }
    // JSON has no place for infinities and NaNs.
    const std::array numbers{area->displaySize.width(), area->displaySize.height(), area->rect.x(),
                             area->rect.y(),             area->rect.width(),          area->rect.height()};
    // One number that is not finite refuses the whole area, and the area stored before remains.
    if (!std::all_of(numbers.begin(), numbers.end(), [](double n) { return std::isfinite(n); })) {
        log(QStringLiteral("last area could not be encoded"));
        return;
    }
    store().setValue(Key::lastAreaCapture, area->toJson());
}

AppearanceChoice appearance()
{
    const auto raw = stringValue(Key::appearance);
    const auto choice = raw ? fromRawValue<AppearanceChoice>(*raw) : std::nullopt;
    // Dark is used both when nothing is stored and when the text names no known appearance.
    return choice.value_or(AppearanceChoice::dark);
}

void setAppearance(AppearanceChoice choice)
{
    setString(Key::appearance, rawValue(choice));
}

void setSettingsPane(SettingsPane pane)
{
    setString(Key::settingsPane, rawValue(pane));
}

// --- inks and weights ----------------------------------------------------------------------------

std::map<EditorTool, AnnotationColor> annotationInks()
{
    // A document that does not decode reads as empty here, which gives each tool its default.
    // Reading does not move it aside; the next setInk() does.
    const auto stored = stringDictionary(store().value(Key::annotationInks)).value_or(std::map<QString, QString>{});
    std::map<EditorTool, AnnotationColor> inks;
    for (EditorTool tool : toolsThat(editorToolCarriesInk)) {
        const auto entry = stored.find(rawValue(tool));
        const auto ink = entry != stored.end() ? fromRawValue<AnnotationColor>(entry->second) : std::nullopt;
        // An unknown ink name affects its own tool only. Each tool that carries ink gets an entry,
        // with yellow as the default for the highlighter and optic for the others.
        inks[tool] = ink.value_or(tool == EditorTool::highlight ? AnnotationColor::yellow : AnnotationColor::optic);
    }
    return inks;
}

void setInk(AnnotationColor ink, EditorTool tool)
{
    // Only this tool's entry changes; the inks of the other tools are written back as they were.
    setDictionaryEntry(Key::annotationInks, rawValue(tool), rawValue(ink));
}

std::map<EditorTool, AnnotationWeight> annotationWeights()
{
    const auto stored = stringDictionary(store().value(Key::annotationWeights)).value_or(std::map<QString, QString>{});
    std::map<EditorTool, AnnotationWeight> weights;
    for (EditorTool tool : toolsThat(editorToolCarriesWeight)) {
        const auto entry = stored.find(rawValue(tool));
        const auto weight = entry != stored.end() ? fromRawValue<AnnotationWeight>(entry->second) : std::nullopt;
        // Works like the inks, but with one default for all tools: a missing or unknown weight
        // becomes regular.
        weights[tool] = weight.value_or(AnnotationWeight::regular);
    }
    return weights;
}

void setWeight(AnnotationWeight weight, EditorTool tool)
{
    setDictionaryEntry(Key::annotationWeights, rawValue(tool), rawValue(weight));
}

// --- hot keys ------------------------------------------------------------------------------------

std::map<HotkeyAction, StoredChord> hotkeys()
{
    const auto stored = chordDictionary(store().value(Key::hotkeys)).value_or(std::map<QString, StoredChord>{});
    // Collected from the stored chords before the loop, so a user's choice wins wherever its
    // action stands in the registration order.
    const auto taken = takenChords(stored);
    std::map<HotkeyAction, StoredChord> result;
    for (const HotkeyAction& action : HotkeyAction::registrationOrder()) {
        const auto entry = stored.find(action.storageKey());
        if (entry != stored.end()) {
            // A stored none is passed on as it is, so a shortcut that was turned off does not
            // regain its shipped chord.
            result.emplace(action, entry->second);
        } else if (const auto shipped = action.shippedChord(); shipped && !taken.contains(*shipped)) {
            // If action A stores the chord that B ships with, and B has no entry, B is left out of
            // the result altogether and the chord stays with A alone.
            result.emplace(action, *shipped);
        }
    }
    return result;
}

// Replaces the whole document. An action missing from `chords` loses its entry and falls back to
// its shipped chord at the next read, so a shortcut to be turned off must be passed as none.
void setHotkeys(const std::map<HotkeyAction, StoredChord>& chords)
{
    const auto stored = store().value(Key::hotkeys);
    // Must run before the write below, which would otherwise destroy the undecodable entries.
    keepAsideIfUnreadable(Key::hotkeys, stored, chordDictionary(stored).has_value());
    std::map<QString, StoredChord> document;
    for (const auto& [action, chord] : chords) {
        document[action.storageKey()] = chord;
    }
    store().setValue(Key::hotkeys, encodeChords(document));
}

// Makes lasting what hotkeys() works out at each read. An action whose shipped chord belongs to
// another action gets a stored none, so it does not suddenly take the chord when the owner later
// gives it up.
void settleHotkeys()
{
    // An undecodable document reads as empty, so no chord is taken, nothing is added and nothing
    // is written. That is why no copy has to be kept aside here.
    auto stored = chordDictionary(store().value(Key::hotkeys)).value_or(std::map<QString, StoredChord>{});
    const auto taken = takenChords(stored);
    bool added = false;
    for (const HotkeyAction& action : HotkeyAction::registrationOrder()) {
        const QString key = action.storageKey();
        const auto shipped = action.shippedChord();
        // Three cases need no settling: the action has its own entry, it ships without a chord, or
        // its shipped chord is free.
        if (stored.contains(key) || !shipped || !taken.contains(*shipped)) {
            continue;
        }
        // Adding none claims no chord, so `taken` stays correct for the rest of the loop.
        stored[key] = StoredChord::none();
        added = true;
        log(QStringLiteral("shipped chord for %1 is owned by another action, settled as none").arg(key));
    }
    // The store is written only when something changed. A second run finds the entries in place
    // and writes nothing.
    if (added) {
        store().setValue(Key::hotkeys, encodeChords(stored));
    }
}

} // namespace Kestrune::Preferences
