/*
 * Holds the recogniser interface's destructor, which runs after an implementation's own.
 */
#include "platform/faces/FaceRecognizer.h"

namespace KestrunePlatform {

FaceRecognizer::~FaceRecognizer() = default;

} // namespace KestrunePlatform
