#pragma once

#include "platform/hotkeys/GlobalHotkeys.h"

#include <map>
#include <set>
#include <vector>

// Stands in for the desktop's hot-key service where a test needs to refuse grabs or press keys
// without a display.
class FakeGlobalHotkeys final : public KestrunePlatform::GlobalHotkeys {
public:
    bool isReady = true;
    std::map<quint32, int> grabStatus;   // by identifier; 0 when absent
    int ungrabStatus = 0;
    std::vector<std::pair<quint32, KestrunePlatform::KeyChord>> grabbed; // in call order
    std::map<quint32, KestrunePlatform::KeyChord> held;
    std::set<quint32> holdingPointer; // the identifiers marked to hold the pointer

    bool ready() const override { return isReady; }
    int grab(quint32 identifier, KestrunePlatform::KeyChord chord) override
    {
        grabbed.emplace_back(identifier, chord);
        const auto status = grabStatus.find(identifier);
        if (status != grabStatus.end() && status->second != 0) {
            return status->second;
        }
        held[identifier] = chord;
        return 0;
    }
    int ungrab(quint32 identifier) override
    {
        held.erase(identifier);
        return ungrabStatus;
    }
    void setHoldsPointer(quint32 identifier, bool holds) override
    {
        if (holds) {
            holdingPointer.insert(identifier);
        } else {
            holdingPointer.erase(identifier);
        }
    }
    void press(quint32 identifier)
    {
        if (held.contains(identifier)) {
            emit pressed(identifier);
        }
    }
};
