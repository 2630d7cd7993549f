/*
 * Sends trace lines to an installed hook or, without one, to stderr when the environment variable
 * is set; one mutex serializes output and hook replacement.
 */
#include "hmsg/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
std::mutex& TraceLock()
{
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& TraceHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}
} // namespace

void Trace(const std::string& line)
{
    std::lock_guard guard(TraceLock());
    if (TraceHook()) {
        TraceHook()(line);
        return;
    }
    // Read once, at the first trace without a hook; setting the variable later changes nothing.
    static const bool enabled = std::getenv("KELVANE_TRACE") != nullptr;
    if (enabled) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

void SetTraceHook(std::function<void(const std::string&)> hook)
{
    std::lock_guard guard(TraceLock());
    TraceHook() = std::move(hook);
}
