/*
 * Reads a keyboard lock's state from the X server's XKB named indicators, when built with X11 and
 * connected to an X server; in every other case the state is unknown.
 */
#include "LockIndicators.h"

#include <QGuiApplication>

#ifdef KELVANE_HAVE_X11
#include <X11/XKBlib.h>
#endif

std::optional<bool> LockState(LockKey key)
{
#ifdef KELVANE_HAVE_X11
    auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 == nullptr ? nullptr : x11->display();
    if (display == nullptr)
        return std::nullopt;
    // Any key other than Caps or Num maps to Scroll Lock.
    const char* name = key == LockKey::Caps ? "Caps Lock" : key == LockKey::Num ? "Num Lock" : "Scroll Lock";
    int index = 0;
    Bool on = False;
    Bool real = False;
    if (!XkbGetNamedIndicator(display, XInternAtom(display, name, False), &index, &on, nullptr, &real))
        return std::nullopt;
    return on != False;
#else
    static_cast<void>(key);
    return std::nullopt;
#endif
}
