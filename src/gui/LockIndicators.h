// The keyboard's lock states for the status bar's indicator panes. X11 tells them (the XKB
// indicators "Caps Lock", "Num Lock" and "Scroll Lock"); Wayland gives a client no way to
// ask, and Qt tells them on no platform; there the state is unknown.
#pragma once

#include <optional>

enum class LockKey { Caps, Num, Scroll };

// On or off; nothing when the platform does not tell.
std::optional<bool> LockState(LockKey key);
