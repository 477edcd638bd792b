#pragma once

// The overlay's views post through the application's shared notification path.
#include "app/common/AccessibilityNotifications.h"
