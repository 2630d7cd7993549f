/*
 * Turns one fault spec from the command line into changes on a FaultSettings that earlier specs
 * may already have filled, so several specs add up. Bare names set a flag. A "name=value" spec
 * either sets a value or appends a rule. It returns false and sets the reason when the spec is
 * unknown or its value is malformed.
 */
#include "SimOptions.h"

#include <charconv>

namespace rtusim {

namespace {

// Accepts only plain decimal digits filling the whole text. A sign, spaces, trailing characters or
// a value too large for unsigned return false.
bool ParseCount(std::string_view text, unsigned* value)
{
    if (text.empty()) {
        return false;
    }
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && ptr == end;
}

}  // namespace

bool ParseFault(std::string_view text, FaultSettings* faults, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    if (text == "no-banner") {
        faults->noBanner = true;
        return true;
    }
    if (text == "no-syn") {
        faults->ignoreSoh = true;
        return true;
    }
    if (text == "stray-text") {
        faults->strayText = true;
        return true;
    }
    if (text == "corrupt-write") {
        faults->corruptWrite = true;
        // Clears any file name set by an earlier "corrupt-write=" spec.
        faults->corruptWriteFile.clear();
        return true;
    }
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        return fail("未知的故障 \"" + std::string(text) + "\"，请查看 rtu-sim --help");
    }
    const std::string_view name = text.substr(0, eq);
    std::string_view value = text.substr(eq + 1);
    if (name == "slow-flash") {
        if (!ParseCount(value, &faults->flashDelayMs)) {
            return fail("slow-flash 需要毫秒数，例如 slow-flash=5");
        }
        return true;
    }
    if (name == "no-cmd") {
        if (value.empty()) {
            return fail("no-cmd 需要命令名，例如 no-cmd=crc32");
        }
        // Appends each time it is called, so repeated or duplicate names all stay in the list.
        faults->missingCommands.emplace_back(value);
        return true;
    }
    if (name == "corrupt-write") {
        if (value.empty()) {
            return fail("corrupt-write= 后应是镜像文件名，例如 corrupt-write=zImage");
        }
        faults->corruptWrite = true;
        faults->corruptWriteFile = std::string(value);
        return true;
    }
    FaultRule rule;
    if (name == "can") {
        rule.kind = FaultRule::Kind::Can;
    } else if (name == "hang") {
        rule.kind = FaultRule::Kind::Hang;
    } else if (name == "silent") {
        rule.kind = FaultRule::Kind::Silent;
    } else {
        return fail("未知的故障 \"" + std::string(name) + "\"，请查看 rtu-sim --help");
    }
    // rfind takes the last '@', so "silent=cp.b@10" gives prefix "cp.b" and afterProgress 10. For
    // hang the '@' is not split off: "hang=x@3" keeps prefix "x@3".
    const auto at = value.rfind('@');
    if (at != std::string_view::npos && rule.kind != FaultRule::Kind::Hang) {
        if (!ParseCount(value.substr(at + 1), &rule.afterProgress)) {
            return fail("\"@\" 后应是进度字节数，例如 silent=cp.b@10");
        }
        value = value.substr(0, at);
    }
    rule.prefix = std::string(value);
    faults->rules.push_back(std::move(rule));
    return true;
}

}  // namespace rtusim
