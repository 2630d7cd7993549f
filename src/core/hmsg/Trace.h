// Diagnostic trace lines for developers, never shown to the operator. They go to stderr
// only when KELVANE_TRACE is set; tests can capture them with SetTraceHook.
#pragma once

#include <functional>
#include <string>

void Trace(const std::string& line);
// Replaces the trace output (nullptr restores the default). For tests.
void SetTraceHook(std::function<void(const std::string&)> hook);
