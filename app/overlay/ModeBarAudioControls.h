#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace Kestrune {

// The audio choices a recording overlay's mode bar shows: the microphone, the inputs to choose
// from and whether the computer's sound is recorded.
struct ModeBarAudioControls {
    struct Microphone {
        enum class Kind { device, none, systemDefault };
        Kind kind = Kind::none;
        // The input's unique id, for `device` only.
        QString id;

        static Microphone device(const QString& id) { return {Kind::device, id}; }
        static Microphone noMicrophone() { return {Kind::none, {}}; }
        static Microphone systemDefault() { return {Kind::systemDefault, {}}; }

        friend bool operator==(const Microphone& a, const Microphone& b)
        {
            return a.kind == b.kind && (a.kind != Kind::device || a.id == b.id);
        }
    };
    struct Device {
        QString id;
        QString name;
        friend bool operator==(const Device&, const Device&) = default;
    };

    Microphone microphone;
    QList<Device> devices;
    std::optional<QString> systemDefaultName;
    bool computerAudio = false;

    // "None", the default input's name or the chosen device's name (the default's when the device
    // has gone).
    QString microphoneName() const;

    friend bool operator==(const ModeBarAudioControls&, const ModeBarAudioControls&) = default;
};

} // namespace Kestrune
