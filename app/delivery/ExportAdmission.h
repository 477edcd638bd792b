#pragma once

namespace Kestrune {

// Work that will end in an export or drag-out write but holds no ticket yet registers here; the
// quit path closes admission and waits until it has drained. Any thread.
namespace ExportAdmission {

// False once admission is closed; otherwise counts the work in.
bool admit();
// Counts admitted work out; never below 0.
void retire();
// Closes admission for good and gives the work still admitted.
int close();
int count();

} // namespace ExportAdmission
} // namespace Kestrune
