// Bytes as the settings file, read through every typed preference, then written to. Every read
// answers one of the values the setting offers (its default for anything else), and a write
// loses nothing: the written value reads back, the other stored values stay, and a file that
// was no settings document is kept aside byte for byte.
#include "tests/fuzz/FuzzHarness.h"

#include "app/common/HotkeyAction.h"
#include "app/common/MicrophoneDevice.h"
#include "app/common/Preferences.h"
#include "app/common/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

using namespace Kestrune;

namespace {

// The one input this harness's computer has: the sound server is not asked for every input.
const QString knownMicrophone = QStringLiteral("alsa_input.fuzz");

// A file that cannot be opened answers with empty bytes, just as an empty file does.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads through whichever store Preferences::setStore installed last, so one must be set before
// this is called. The harness calls it twice, before and after its write, and the same rules hold
// both times.
void readEveryPreference()
{
    using namespace Preferences;
    // Each key is read as all three types, whatever type the setting really has, so that a value
    // of the wrong type, say a string where a switch is expected, also goes through the
    // conversions. The answers are dropped.
    for (const QString& key :
         {Key::captureDirectoryBookmark, Key::captureContainer, Key::captureScale, Key::captureNameTemplate,
          Key::shutterSoundEnabled, Key::annotationInks, Key::annotationWeights, Key::delayedCaptureSeconds,
          Key::windowCaptureKeepsShadow, Key::lastAreaCapture, Key::appearance, Key::hotkeys, Key::gifFramesPerSecond,
          Key::recordsMicrophone, Key::microphoneDeviceID, Key::recordsComputerAudio, Key::keepsAudioTracksSeparate,
          Key::opensTrimAfterRecording, Key::settingsPane, Key::onboardingCompleted, Key::onboardingStepMarker,
          Key::cornerCardHintShown}) {
        boolValue(key);
        integerValue(key);
        stringValue(key);
    }

    // No folder at all is an accepted answer. A folder that is given must exist at the time of the
    // read, whatever path the file holds.
    if (const std::optional<QString> folder = captureDirectory()) {
        KestruneFuzz::expect(QDir::isAbsolutePath(*folder) && QFileInfo(*folder).isDir(),
                             "the capture folder is an absolute path of a folder", *folder);
    }
    const auto& containers = KestruneKit::CaptureOutput::availableContainers();
    KestruneFuzz::expect(std::find(containers.begin(), containers.end(), captureContainer()) != containers.end(),
                         "the capture format is one offered");
    // Where an answer is dropped, here and below, the read only has to return.
    captureScale();
    // Trimmed first, so that a template of nothing but spaces counts as blank.
    KestruneFuzz::expect(!captureNameTemplate().trimmed().isEmpty(), "the name template is never blank");
    shutterSoundEnabled();
    windowCaptureKeepsShadow();
    recordsMicrophone();
    recordsComputerAudio();
    keepsAudioTracksSeparate();
    opensTrimAfterRecording();
    // The choices are written out here and for the frame rate below, so a choice added to either
    // setting must be added here too. A stored 7 has to come back as 3, 5 or 10.
    const int delay = delayedCaptureSeconds();
    KestruneFuzz::expect(delay == 3 || delay == 5 || delay == 10, "the delay is one offered", QString::number(delay));
    const int rate = gifFramesPerSecond();
    KestruneFuzz::expect(rate == 10 || rate == 15 || rate == 20 || rate == 25, "the GIF frame rate is one offered",
                         QString::number(rate));
    // The discoverer set by the harness offers knownMicrophone alone, so a file naming some other
    // device may give no value but never that other name.
    if (const std::optional<QString> microphone = microphoneDeviceID()) {
        KestruneFuzz::expect(*microphone == knownMicrophone, "the microphone is one the computer has", *microphone);
    }
    // Only finiteness is required of these six numbers: a negative or zero size passes.
    if (const std::optional<AreaCapture> area = lastAreaCapture()) {
        const std::array numbers{area->displaySize.width(), area->displaySize.height(), area->rect.x(),
                                 area->rect.y(), area->rect.width(), area->rect.height()};
        KestruneFuzz::expect(std::all_of(numbers.begin(), numbers.end(), [](double n) { return std::isfinite(n); }),
                             "the last area is finite");
    }
    appearance();
    const auto inks = annotationInks();
    const auto weights = annotationWeights();
    // Walking the table takes in tools added later. The comparison works both ways: a tool that
    // carries no ink or weight must be absent from the map, not merely ignored.
    for (const auto& entry : rawValueTable(EditorTool{})) {
        KestruneFuzz::expect(inks.contains(entry.value) == editorToolCarriesInk(entry.value),
                             "every tool that carries ink has one", KestruneKit::rawValue(entry.value));
        KestruneFuzz::expect(weights.contains(entry.value) == editorToolCarriesWeight(entry.value),
                             "every tool that carries a weight has one", KestruneKit::rawValue(entry.value));
    }
    // An action with no chord of its own in the file gets its shipped chord only when no other
    // action holds that chord.
    const QJsonObject storedChords = Preferences::store().value(Key::hotkeys).value_or(QJsonValue()).toObject();
    // If the hotkeys value is missing or is not an object, storedChords is empty and every chord
    // here counts as a shipped one.
    const auto chords = hotkeys();
    for (const auto& [action, chord] : chords) {
        // Being named in the file is enough to count as stored, whatever the value looks like.
        // Actions without a chord are passed over because several may have none.
        if (storedChords.contains(action.storageKey()) || chord.isNone()) {
            continue;
        }
        // The shipped chord is compared with those of all other actions, stored or shipped.
        for (const auto& [other, otherChord] : chords) {
            KestruneFuzz::expect(other == action || otherChord != chord, "no two actions hold the same shipped chord",
                                 action.storageKey());
        }
    }
}

} // namespace

// The file must be complete before the store is made on it, and the store installed before the
// first read.
KESTRUNE_FUZZ_HARNESS(preferences)
{
    // A static local is initialised once, on the first input, so the discoverer is in place before
    // any microphone is read and stays for later inputs.
    static const bool discovererSet = [] {
        MicrophoneDevice::setDiscoverer([] {
            return MicrophoneDiscovery{{MicrophoneDevice{knownMicrophone, QStringLiteral("Fuzz input")}}, std::nullopt};
        });
        return true;
    }();
    Q_UNUSED(discovererSet);

    const QString path = KestruneFuzz::scratchFolder() + QStringLiteral("/settings.json");
    QFile file(path);
    KestruneFuzz::expect(file.open(QIODevice::WriteOnly) && file.write(input) == input.size(),
                         "the input can be written as a file", file.errorString());
    // Closing flushes the buffered bytes, so the store finds the whole input at the path.
    file.close();
    SettingsStore store(path);
    Preferences::setStore(&store);
    readEveryPreference();

    // One write over whatever the file held.
    const QString probe = QStringLiteral("fuzzProbe");
    store.setValue(probe, 42);
    KestruneFuzz::expect(store.value(probe) == QJsonValue(42), "a written value reads back");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(input, &error);
    // The harness judges the input by itself instead of asking the store: `{}` is a settings
    // document with no values, while `[]` parses but has the wrong top level and must be kept
    // aside. A size of exactly maxFileBytes is still accepted.
    const bool wasDocument = input.size() <= SettingsStore::maxFileBytes && error.error == QJsonParseError::NoError
                             && document.isObject();
    if (wasDocument) {
        const QJsonObject stored = document.object();
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            // The input may hold the probe's own key, whose old value the write has rightly
            // replaced.
            if (it.key() != probe) {
                KestruneFuzz::expect(store.value(it.key()) == it.value(), "a write keeps the other values", it.key());
            }
        }
    } else {
        KestruneFuzz::expect(contents(path + QStringLiteral(".unreadable")) == input,
                             "a file that was no settings document is kept aside unchanged");
    }
    readEveryPreference();
    // The store is a local of this function, so Preferences must let go of the pointer before it
    // is destroyed.
    Preferences::setStore(nullptr);
}
