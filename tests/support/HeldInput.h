#pragma once
// For x11 tests: keys and pointer buttons still held down on the shared display. A test that
// presses a modifier through XTest and then fails before letting it go would leave it down for every
// later test on the display (each chord would arrive with an extra modifier), so every x11 test
// executable releases whatever is held after each test, and before the first one in case an
// earlier executable was killed mid-test.
#include <cstdint>
#include <vector>

namespace KestruneTest {

// The keycodes the X server holds down, and the pointer buttons (1 to 5) it holds down.
struct HeldInput {
    std::vector<std::uint8_t> keys;
    std::vector<std::uint8_t> buttons;
    bool empty() const { return keys.empty() && buttons.empty(); }
};

// What is held down now; empty also when the display cannot be reached.
HeldInput heldInput();

// Releases every held key and button through XTest; true when nothing stays held.
bool releaseHeldInput();

} // namespace KestruneTest
