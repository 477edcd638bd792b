/*
 * Pins down how settings are read, checked and written back, by calling the static Preferences
 * functions and then comparing the settings file and the log. A readable value that is not
 * acceptable falls back to its default by itself, while a document or file of the wrong shape is
 * ignored as a whole and kept aside before the next write replaces it. Getters check at read time,
 * so what is stored and what is returned can differ. Setters refuse values that are not offered
 * and leave the earlier entry in place.
 */
#include "tests/app/common/PreferencesFixture.h"
#include "tests/support/Fifo.h"

#include "app/common/MicrophoneDevice.h"
#include "app/common/HotkeyAction.h"
#include "app/common/Preferences.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryFile>

#include <cmath>

using namespace Kestrune;
using Chord = Preferences::StoredChord;
using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationWeight;
using KestruneKit::OverlayMode;
using KestruneKit::ExportEncoder::Container;
using Case = HotkeyAction::Case;

namespace {

constexpr Chord controlShift2{19, 4608};
constexpr Chord controlShift5{23, 4608};

// Takes 64-bit numbers so that tests can also write what a stored chord must not hold, such as -1
// or 4294967296.
QJsonObject chordJson(qint64 keyCode, qint64 modifiers)
{
    return QJsonObject{{"keyCode", keyCode}, {"modifiers", modifiers}};
}

const QString settledArea = "Kestrune settings: shipped chord for overlay.area is owned by another action, settled as none";

} // namespace

using PreferencesTest = PreferencesFixture;

TEST_F(PreferencesTest, WithNothingStoredTheTenShippedChordsRead)
{
    const auto chords = Preferences::hotkeys();
    ASSERT_EQ(chords.size(), 10u);
    EXPECT_EQ(chords.at(HotkeyAction::overlay(OverlayMode::area)), controlShift2);
    EXPECT_EQ(chords.at(HotkeyAction::make(Case::activeWindow)), (Chord{26, 6656}));
    // These four actions have no shipped chord and are missing from the map altogether. That
    // differs from an entry holding Chord::none(), which records that an action was deliberately
    // left without a chord.
    for (const auto& action : {HotkeyAction::overlay(OverlayMode::measure), HotkeyAction::make(Case::openFile),
                               HotkeyAction::make(Case::openClipboard), HotkeyAction::make(Case::reopenLast)}) {
        EXPECT_FALSE(chords.contains(action)) << action.description().toStdString();
    }
    for (const auto& [action, chord] : chords) {
        EXPECT_EQ(chord, action.shippedChord());
    }
}

// Settling makes a conflict permanent. Until it runs, an action whose shipped chord is taken is
// just absent from hotkeys(); afterwards it has a stored empty chord, so it stays empty even if
// the chord becomes free again.
TEST_F(PreferencesTest, SettlingGivesTheDisplacedActionTheEmptyChordOnce)
{
    // copyText takes 19 with 4608, the chord that overlay.area ships with. A stored choice wins
    // over a shipped one.
    Preferences::setHotkeys({{HotkeyAction::make(Case::copyText), controlShift2}});
    // Read before settling: area's shipped chord is taken, so area has none.
    EXPECT_FALSE(Preferences::hotkeys().contains(HotkeyAction::overlay(OverlayMode::area)));

    Preferences::settleHotkeys();
    const QByteArray stored = QJsonDocument(settings().value("hotkeys").toObject()).toJson(QJsonDocument::Compact);
    // The raw bytes are searched because the spelling in the file matters too: the empty chord's
    // key code must appear as the plain integer 4294967295, which a comparison of parsed values
    // would not prove.
    EXPECT_TRUE(settingsBytes().contains(R"("overlay.area":{"keyCode":4294967295,"modifiers":0})")) << stored.data();
    EXPECT_EQ(settings().value("hotkeys").toObject().value("copyText").toObject(), chordJson(19, 4608));
    EXPECT_EQ(logCount(settledArea), 1);

    const auto chords = Preferences::hotkeys();
    EXPECT_EQ(chords.at(HotkeyAction::overlay(OverlayMode::area)), Chord::none());
    EXPECT_EQ(chords.at(HotkeyAction::make(Case::copyText)), controlShift2);

    // Settled once: a second run adds nothing and writes nothing.
    const QByteArray before = settingsBytes();
    // The overlay.area entry now exists, so there is nothing left to settle. Identical bytes and a
    // log count still at 1 show that repeated runs are harmless.
    Preferences::settleHotkeys();
    EXPECT_EQ(settingsBytes(), before);
    EXPECT_EQ(logCount(settledArea), 1);
}

TEST_F(PreferencesTest, SettlingKeepsEveryOtherStoredEntry)
{
    // Three kinds of entry meet here: overlay.window holds the chord that overlay.area ships with,
    // record holds the empty chord, and somethingElse must survive although no getter is asked for
    // it.
    writeSettings({{"hotkeys", QJsonObject{{"overlay.window", chordJson(19, 4608)},
                                           {"record", chordJson(4294967295, 0)},
                                           {"somethingElse", chordJson(1, 2)}}}});
    auto chords = Preferences::hotkeys();
    EXPECT_EQ(chords.at(HotkeyAction::overlay(OverlayMode::window)), controlShift2);
    EXPECT_FALSE(chords.contains(HotkeyAction::overlay(OverlayMode::area)));
    // A stored empty chord keeps record without one although its shipped chord is free.
    EXPECT_EQ(chords.at(HotkeyAction::make(Case::record)), Chord::none());
    // The chord that record gave up is not handed on to recordGIF.
    EXPECT_NE(chords.at(HotkeyAction::make(Case::recordGIF)), controlShift5);

    Preferences::settleHotkeys();
    const QJsonObject hotkeys = settings().value("hotkeys").toObject();
    // The three entries written above plus the new overlay.area make four. Settling adds to the
    // stored object and does not rebuild it from the actions it knows.
    EXPECT_EQ(hotkeys.size(), 4);
    EXPECT_EQ(hotkeys.value("overlay.area").toObject(), chordJson(4294967295, 0));
    EXPECT_EQ(hotkeys.value("overlay.window").toObject(), chordJson(19, 4608));
    EXPECT_EQ(hotkeys.value("somethingElse").toObject(), chordJson(1, 2));
    EXPECT_EQ(logCount(settledArea), 1);
}

TEST_F(PreferencesTest, OneMalformedChordMakesTheWholeDocumentUnreadable)
{
    // The range ends are exact: 4294967295 is still accepted as the empty chord's key code, while
    // 4294967296, one more, is malformed. Fractions, missing members and numbers written as
    // strings are malformed too.
    const std::vector<std::pair<const char*, QJsonValue>> malformed{
        {"negative key code", chordJson(-1, 4608)},
        {"key code past 32 bits", chordJson(4294967296, 4608)},
        {"fractional modifiers", QJsonObject{{"keyCode", 19}, {"modifiers", 4608.5}}},
        {"no modifiers", QJsonObject{{"keyCode", 19}}},
        {"a string", QJsonValue("19")},
    };
    for (const auto& [name, entry] : malformed) {
        SCOPED_TRACE(name);
        const QJsonObject document{{"overlay.window", chordJson(19, 4608)}, {"record", entry}};
        // Writes a fresh settings object each round, which also drops the copy kept aside in the
        // round before. Otherwise that name would be taken and the next copy would need another
        // one.
        writeSettings({{"hotkeys", document}});
        const auto chords = Preferences::hotkeys();
        EXPECT_EQ(chords.size(), 10u);
        // With the document rejected, overlay.window reads as its shipped 26 instead of the stored
        // 19.
        EXPECT_EQ(chords.at(HotkeyAction::overlay(OverlayMode::window)), (Chord{26, 4608}));

        const QByteArray before = settingsBytes();
        // Settling must not touch an unreadable document: writing here would replace entries that
        // the user could still recover by hand.
        Preferences::settleHotkeys();
        EXPECT_EQ(settingsBytes(), before);

        // Replacing it keeps the unreadable document aside first.
        m_log.clear();
        Preferences::setHotkeys({{HotkeyAction::make(Case::record), controlShift5}});
        EXPECT_EQ(settings().value("hotkeys.unreadable").toObject(), document);
        // The new document holds record alone. The valid overlay.window entry is not carried over;
        // it lives on only in the copy kept aside.
        EXPECT_EQ(settings().value("hotkeys").toObject(), (QJsonObject{{"record", chordJson(23, 4608)}}));
        EXPECT_TRUE(m_log.contains("Kestrune settings: hotkeys was unreadable, kept aside as hotkeys.unreadable"));
    }
}

// One stored value is put under three settings at once, so each row shows how the same JSON is
// judged by different rules. The defaults are 15, 3 and true. For example, 5 is an offered delay
// but not an offered frame rate, so it reads as 15 and 5, while 0 is refused by both and still
// turns the shutter sound off.
TEST_F(PreferencesTest, IntegersAndBooleansMustBeStoredAsSuchNumbers)
{
    struct Row {
        const char* name;
        QJsonValue stored;
        int gifRate;
        int delay;
        bool shutter;
    };
    const std::vector<Row> rows{
        {"absent", QJsonValue(QJsonValue::Undefined), 15, 3, true},
        {"the string 20", QJsonValue("20"), 15, 3, true},
        {"the number 20", QJsonValue(20), 20, 3, true},
        {"the number 20.0", QJsonValue(20.0), 20, 3, true},
        {"20.5", QJsonValue(20.5), 15, 3, true},
        {"5", QJsonValue(5), 15, 5, true},
        {"7", QJsonValue(7), 15, 3, true},
        {"0", QJsonValue(0), 15, 3, false},
        {"false", QJsonValue(false), 15, 3, false},
        {"the string false", QJsonValue("false"), 15, 3, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QJsonObject object;
        // An undefined value means the keys are left out of the file, so this row tests absence
        // and not a stored null.
        if (!row.stored.isUndefined()) {
            object = {{"gifFramesPerSecond", row.stored}, {"delayedCaptureSeconds", row.stored},
                      {"shutterSoundEnabled", row.stored}};
        }
        writeSettings(object);
        EXPECT_EQ(Preferences::gifFramesPerSecond(), row.gifRate);
        EXPECT_EQ(Preferences::delayedCaptureSeconds(), row.delay);
        EXPECT_EQ(Preferences::shutterSoundEnabled(), row.shutter);
    }
}

TEST_F(PreferencesTest, SettersStoreTypedValuesAndRefuseWhatIsNotOffered)
{
    Preferences::setGifFramesPerSecond(20);
    Preferences::setDelayedCaptureSeconds(10);
    // Comparing the whole file shows that the values are stored as numbers without quotes, and
    // that settings nobody set are not written out with their defaults.
    EXPECT_EQ(settingsBytes(), R"({"delayedCaptureSeconds":10,"gifFramesPerSecond":20})");

    // All three values are refused, so the file must stay byte for byte as it was: a refused
    // setter neither clears the old value nor stores a default.
    Preferences::setGifFramesPerSecond(12);
    Preferences::setDelayedCaptureSeconds(7);
    Preferences::setCaptureContainer(Container::tiff);
    EXPECT_TRUE(m_log.contains("Kestrune settings: GIF frame rate 12 is not offered, not stored"));
    EXPECT_TRUE(m_log.contains("Kestrune settings: delay of 7 seconds is not offered, not stored"));
    EXPECT_TRUE(m_log.contains("Kestrune settings: capture format tiff is not offered on this computer, not stored"));
    EXPECT_EQ(settingsBytes(), R"({"delayedCaptureSeconds":10,"gifFramesPerSecond":20})");

    Preferences::setCaptureContainer(Container::png);
    EXPECT_EQ(settings().value("captureContainer"), QJsonValue("png"));
}

TEST_F(PreferencesTest, StringSettingsFallBackToTheirDefaults)
{
    // Each string fails for its own reason: tiff is not offered, twoX is not accepted as a scale,
    // the template holds nothing but white space, and Light has the wrong case, so names are
    // compared exactly.
    writeSettings({{"captureContainer", "tiff"}, {"captureScale", "twoX"}, {"captureNameTemplate", " \n\t "},
                   {"appearance", "Light"}});
    EXPECT_EQ(Preferences::captureContainer(), Container::png);
    EXPECT_EQ(Preferences::captureScale(), KestruneKit::CaptureOutput::Scale::screen);
    EXPECT_EQ(Preferences::captureNameTemplate(), "Kestrune {kind} {date} {time}");
    EXPECT_EQ(Preferences::appearance(), Preferences::AppearanceChoice::dark);

    writeSettings({{"captureScale", "oneX"}, {"captureNameTemplate", "  shot {date}  "}, {"appearance", "light"}});
    EXPECT_EQ(Preferences::captureScale(), KestruneKit::CaptureOutput::Scale::oneX);
    // White space counts only when deciding whether a template is blank. One with real text is
    // returned with its outer spaces intact.
    EXPECT_EQ(Preferences::captureNameTemplate(), "  shot {date}  ");
    EXPECT_EQ(Preferences::appearance(), Preferences::AppearanceChoice::light);

    // Starts from an empty object so that the byte comparison below sees the two new entries and
    // nothing else.
    writeSettings({});
    EXPECT_EQ(Preferences::appearance(), Preferences::AppearanceChoice::dark);
    Preferences::setAppearance(Preferences::AppearanceChoice::system);
    Preferences::setSettingsPane(SettingsPane::hotkeys);
    EXPECT_EQ(settingsBytes(), R"({"appearance":"system","settingsPane":"hotkeys"})");
}

// The maps are complete for the tools that carry an ink or a weight, with defaults filled in, so a
// missing key means that the tool has none: spotlight has no ink and text has no weight.
TEST_F(PreferencesTest, InksAndWeightsFillEveryToolThatCarriesThem)
{
    auto inks = Preferences::annotationInks();
    ASSERT_EQ(inks.size(), 9u);
    EXPECT_EQ(inks.at(EditorTool::highlight), AnnotationColor::yellow);
    EXPECT_EQ(inks.at(EditorTool::magnifier), AnnotationColor::optic);
    EXPECT_FALSE(inks.contains(EditorTool::spotlight));
    const auto weights = Preferences::annotationWeights();
    ASSERT_EQ(weights.size(), 5u);
    EXPECT_EQ(weights.at(EditorTool::line), AnnotationWeight::regular);
    EXPECT_FALSE(weights.contains(EditorTool::text));

    // Every value is a string, so the document counts as readable. The unknown colour mauve costs
    // box its own entry only, and arrow keeps red.
    writeSettings({{"annotationInks", QJsonObject{{"arrow", "red"}, {"box", "mauve"}, {"crop", "green"}}}});
    Preferences::setInk(AnnotationColor::green, EditorTool::pen);
    Preferences::setWeight(AnnotationWeight::bold, EditorTool::box);
    inks = Preferences::annotationInks();
    EXPECT_EQ(inks.at(EditorTool::arrow), AnnotationColor::red);
    EXPECT_EQ(inks.at(EditorTool::box), AnnotationColor::optic);
    EXPECT_EQ(inks.at(EditorTool::pen), AnnotationColor::green);
    // Setting the pen's ink changes one entry in the stored object. The crop entry, not among the
    // values checked from the map, must not be lost on the way.
    EXPECT_EQ(settings().value("annotationInks").toObject().value("crop"), QJsonValue("green"));
    EXPECT_EQ(Preferences::annotationWeights().at(EditorTool::box), AnnotationWeight::bold);
}

TEST_F(PreferencesTest, AnUnreadableInkDocumentIsKeptAsideBeforeItIsReplaced)
{
    // The number 3 is of the wrong type, not just an unknown name, so the whole document is
    // rejected and arrow reads as optic in spite of its valid red.
    const QJsonObject document{{"arrow", "red"}, {"box", 3}};
    writeSettings({{"annotationInks", document}});
    EXPECT_EQ(Preferences::annotationInks().at(EditorTool::arrow), AnnotationColor::optic);
    Preferences::setInk(AnnotationColor::paper, EditorTool::text);
    EXPECT_EQ(settings().value("annotationInks").toObject(), (QJsonObject{{"text", "paper"}}));
    EXPECT_EQ(settings().value("annotationInks.unreadable").toObject(), document);
    EXPECT_TRUE(m_log.contains("Kestrune settings: annotationInks was unreadable, kept aside as annotationInks.unreadable"));

    // A second unreadable document is kept under a name of its own; the first one survives.
    const QJsonObject second{{"pen", 7}};
    // Starts from the current settings so that the first copy stays in the file. Writing only the
    // second document would free the name annotationInks.unreadable, and the clash would never be
    // tested.
    QJsonObject all = settings();
    all.insert("annotationInks", second);
    writeSettings(all);
    Preferences::setInk(AnnotationColor::red, EditorTool::text);
    EXPECT_EQ(settings().value("annotationInks.unreadable").toObject(), document);
    EXPECT_EQ(settings().value("annotationInks.unreadable-2").toObject(), second);
    EXPECT_TRUE(m_log.contains("Kestrune settings: annotationInks was unreadable, kept aside as annotationInks.unreadable-2"));
}

TEST_F(PreferencesTest, LastAreaCaptureRoundTripsAndRemoves)
{
    Preferences::AreaCapture area{7, std::nullopt, QSizeF(1920, 1080), QRectF(10.5, 20, 300, 200)};
    Preferences::setLastAreaCapture(area);
    EXPECT_EQ(Preferences::lastAreaCapture(), area);
    // A missing UUID is left out of the object altogether and not written as null or an empty
    // string.
    EXPECT_FALSE(settings().value("lastAreaCapture").toObject().contains("displayUUID"));
    // The rectangle is stored as two pairs, origin then size: 10.5, 20, 300, 200 becomes [[10.5,
    // 20], [300, 200]].
    EXPECT_EQ(settings().value("lastAreaCapture").toObject().value("rect").toArray(),
              (QJsonArray{QJsonArray{10.5, 20}, QJsonArray{300, 200}}));

    area.displayUUID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    Preferences::setLastAreaCapture(area);
    EXPECT_EQ(Preferences::lastAreaCapture(), area);

    Preferences::AreaCapture broken = area;
    // JSON has no way to write NaN, so the capture cannot be encoded. The setter logs this and
    // leaves the earlier area stored, not a damaged one.
    broken.rect.setWidth(std::nan(""));
    Preferences::setLastAreaCapture(broken);
    EXPECT_TRUE(m_log.contains("Kestrune settings: last area could not be encoded"));
    EXPECT_EQ(Preferences::lastAreaCapture(), area);
    // NaN is unequal even to itself, so a capture that holds one can never pass an equality check.
    EXPECT_FALSE(broken == broken);

    Preferences::setLastAreaCapture(std::nullopt);
    EXPECT_FALSE(settings().contains("lastAreaCapture"));
    // An entry with a negative display id and no other members reads as no capture.
    writeSettings({{"lastAreaCapture", QJsonObject{{"displayID", -1}}}});
    EXPECT_FALSE(Preferences::lastAreaCapture().has_value());
}

TEST_F(PreferencesTest, MicrophoneIsStoredOnlyWhenAnInputCarriesIt)
{
    // Replaces discovery with fixed answers, so the outcome does not depend on the computer's
    // sound devices. The replacement holds until the next setDiscoverer call.
    MicrophoneDevice::setDiscoverer([] {
        return MicrophoneDiscovery{{{"alsa_input.usb", "USB Microphone"}}, MicrophoneDevice{"alsa_input.pci", "Built-in"}};
    });
    // This id is absent from the device list and matches only the default input, which is enough
    // for it to be stored.
    Preferences::setMicrophoneDeviceID(QStringLiteral("alsa_input.pci"));
    EXPECT_EQ(Preferences::microphoneDeviceID(), "alsa_input.pci");
    Preferences::setMicrophoneDeviceID(QStringLiteral("bluetooth"));
    EXPECT_TRUE(m_log.contains("Kestrune settings: no input on this computer carries the microphone bluetooth, not stored"));
    EXPECT_EQ(settings().value("microphoneDeviceID"), QJsonValue("alsa_input.pci"));

    // A device that has gone reads as none while its id stays stored.
    MicrophoneDevice::setDiscoverer([] { return MicrophoneDiscovery{}; });
    // The discovery is empty and not stale, so it counts as a real answer: the device is gone. The
    // stored id remains, ready for when the device is plugged in again.
    EXPECT_FALSE(Preferences::microphoneDeviceID().has_value());
    EXPECT_EQ(settings().value("microphoneDeviceID"), QJsonValue("alsa_input.pci"));

    // A sound server that does not answer (and never listed its inputs) leaves the choice alone.
    MicrophoneDevice::setDiscoverer([] {
        MicrophoneDiscovery unanswered;
        unanswered.stale = true;
        return unanswered;
    });
    // Here the list is just as empty, but stale is set, so nothing is known about the device and
    // the stored id is returned unchecked.
    EXPECT_EQ(Preferences::microphoneDeviceID(), "alsa_input.pci");
    Preferences::setMicrophoneDeviceID(QString());
    EXPECT_FALSE(settings().contains("microphoneDeviceID"));
    // Removes the last lambda, which would otherwise go on answering for tests run later in the
    // same process.
    MicrophoneDevice::setDiscoverer({});
}

TEST_F(PreferencesTest, TheCaptureFolderIsCheckedWhenRead)
{
    EXPECT_FALSE(Preferences::captureDirectory().has_value());
    // The folder need not exist to be stored. The detour through .. is cleaned away, as the log
    // line and the later read both show the plain path.
    Preferences::setCaptureDirectory(m_config.path() + "/shots/../shots");
    EXPECT_FALSE(Preferences::captureDirectory().has_value()); // not there yet
    EXPECT_TRUE(m_log.contains("Kestrune settings: capture folder " + m_config.path()
                               + "/shots no longer exists, using the Desktop"));
    ASSERT_TRUE(QDir(m_config.path()).mkdir("shots"));
    EXPECT_EQ(Preferences::captureDirectory(), m_config.path() + "/shots");
    // Whether it can be written is learnt by writing, which tells the user when it cannot.
    ASSERT_TRUE(QFile::setPermissions(m_config.path() + "/shots", QFile::ReadOwner | QFile::ExeOwner));
    // A folder without write permission is still returned, so a caller must be ready for the write
    // itself to fail.
    EXPECT_EQ(Preferences::captureDirectory(), m_config.path() + "/shots");
    ASSERT_TRUE(QFile::setPermissions(m_config.path() + "/shots", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // An existing path is not enough: a regular file in place of a folder reads as none.
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    writeSettings({{"captureDirectoryBookmark", file.fileName()}});
    EXPECT_FALSE(Preferences::captureDirectory().has_value());
    // Written straight into the file, past the setter's check, a relative path is refused on
    // reading too, although a folder of that name exists under the config path.
    writeSettings({{"captureDirectoryBookmark", "shots"}});
    EXPECT_FALSE(Preferences::captureDirectory().has_value());

    Preferences::setCaptureDirectory(QStringLiteral("relative/folder"));
    EXPECT_TRUE(m_log.contains("Kestrune settings: capture folder relative/folder is not an absolute path, not stored"));
    Preferences::setCaptureDirectory(std::nullopt);
    EXPECT_FALSE(settings().contains("captureDirectoryBookmark"));
}

TEST_F(PreferencesTest, AnOversizedSettingsFileIsRefusedAsUnreadableAndKeptAside)
{
    // The padding alone is 1048576 bytes, the full limit, so the text around it pushes the file
    // over. The JSON is otherwise valid and holds 20, which means that reading 15 can come only
    // from the size check.
    const QByteArray padding(1024 * 1024, 'x');
    const QByteArray oversized = R"({"gifFramesPerSecond": 20, "padding": ")" + padding + R"("})";
    writeSettingsBytes(oversized);
    {
        QFile file(settingsPath());
        // ReadWrite keeps the contents while the time is changed. WriteOnly by itself would
        // truncate the file and leave nothing oversized to refuse.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    EXPECT_EQ(Preferences::gifFramesPerSecond(), 15);
    EXPECT_EQ(Preferences::gifFramesPerSecond(), 15);
    EXPECT_EQ(m_log.lines().filter("refused as unreadable").size(), 1) << "logged once, not on every read";
    EXPECT_TRUE(m_log.contains("Kestrune settings: settings file is larger than 1048576 bytes, refused as unreadable"));
    Preferences::setDelayedCaptureSeconds(5);
    EXPECT_EQ(settingsBytes(), R"({"delayedCaptureSeconds":5})");
    QFile aside(settingsPath() + ".unreadable");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // Equal sizes show that the refused file was kept in full, not cut at the limit.
    EXPECT_EQ(aside.size(), oversized.size());
}

TEST_F(PreferencesTest, ASettingsFileChangedByAnotherHandIsReadAgain)
{
    // This first read gives Preferences the chance to remember the value. Neither 20 nor the later
    // 10 is the default of 15, so a fallback cannot pass for a fresh read.
    writeSettingsBytes(R"({"gifFramesPerSecond": 20})");
    EXPECT_EQ(Preferences::gifFramesPerSecond(), 20);
    // Same size, so only the file's identity or time tells the change.
    writeSettingsBytes(R"({"gifFramesPerSecond": 10})");
    EXPECT_EQ(Preferences::gifFramesPerSecond(), 10);
}

// Opening a FIFO for reading normally blocks until someone opens it for writing, so a careless
// read of the settings path could hang the application. Both the getter and the setter have to
// return with no writer present.
TEST_F(PreferencesTest, AFifoInPlaceOfTheSettingsFileIsNeverWaitedOn)
{
    // Nothing has been stored yet, so the folder may not exist, and a FIFO can be made only under
    // a name that is free.
    QDir().mkpath(QFileInfo(settingsPath()).absolutePath());
    QFile::remove(settingsPath());
    ASSERT_TRUE(KestruneTest::makeFifo(settingsPath()));
    // Starts at 0 so that 15 proves the getter ran and returned its default.
    int rate = 0;
    EXPECT_TRUE(KestruneTest::returnsWithoutAWriter(settingsPath(), [&] { rate = Preferences::gifFramesPerSecond(); }));
    EXPECT_EQ(rate, 15);
    EXPECT_TRUE(KestruneTest::returnsWithoutAWriter(settingsPath(), [] { Preferences::setDelayedCaptureSeconds(5); }));
    // After the write an ordinary file stands where the FIFO was.
    EXPECT_EQ(settingsBytes(), R"({"delayedCaptureSeconds":5})");
}

TEST_F(PreferencesTest, AnUnreadableSettingsFileIsKeptAsideBeforeTheFirstWrite)
{
    // Cut off before the closing brace, so the 20 in it must not be used even though it could be
    // picked out.
    writeSettingsBytes("{\"gifFramesPerSecond\": 20,");
    EXPECT_EQ(Preferences::gifFramesPerSecond(), 15);
    Preferences::setDelayedCaptureSeconds(5);
    EXPECT_EQ(settingsBytes(), R"({"delayedCaptureSeconds":5})");
    QFile aside(settingsPath() + ".unreadable");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), "{\"gifFramesPerSecond\": 20,");
    EXPECT_TRUE(m_log.contains("Kestrune settings: settings file was unreadable, kept aside as settings.json.unreadable"));

    // A second unreadable file is kept beside the first, which survives.
    writeSettingsBytes("not json");
    // The file is broken again while the first copy still holds its name, so this one gets the
    // suffix -2.
    Preferences::setDelayedCaptureSeconds(10);
    EXPECT_EQ(settingsBytes(), R"({"delayedCaptureSeconds":10})");
    QFile second(settingsPath() + ".unreadable-2");
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    EXPECT_EQ(second.readAll(), "not json");
    // Reopened by name, because a handle that is already open could go on showing the old contents
    // even if another file had taken that name.
    aside.close();
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), "{\"gifFramesPerSecond\": 20,");
    EXPECT_TRUE(m_log.contains("Kestrune settings: settings file was unreadable, kept aside as settings.json.unreadable-2"));
}
