/*
 * Wraps a non-blocking eventfd: Signal adds one, making it readable for poll; Drain reads it back
 * to zero.
 */
#include "tftp/WakeEvent.h"

#include <cstdint>
#include <sys/eventfd.h>

CWakeEvent::CWakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CWakeEvent::Signal()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

void CWakeEvent::Drain()
{
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_.Get(), &value, sizeof value);
}
