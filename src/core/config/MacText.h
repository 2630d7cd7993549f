// MAC address texts as the station reads them: six octets of one or two hexadecimal digits
// separated by colons. Shared by the MAC register (which also accepts runs of colons, as its
// format check always has) and the download's MAC stage (which sends the text to the board and
// so takes single colons only).
#pragma once

#include <array>
#include <cstdint>
#include <string>

using MacOctets = std::array<std::uint8_t, 6>;

enum class MacColons {
    Single,   // "02:4B:56:00:00:01" only: exactly five single colons between the pieces
    Collapsed // leading, trailing and repeated colons are skipped, as the register's check does
};

// True when text is six pieces of one or two hexadecimal digits (either case) and nothing
// else (no blanks, signs, "0x" or third digit); fills octets.
bool ParseMacText(const std::string& text, MacColons colons, MacOctets& octets);

// A unicast address a board may be given: not all zero, first octet even (not multicast).
bool IsAssignableMac(const MacOctets& octets);

// Whether two texts name one address: compared by value when both read as addresses (with
// runs of colons skipped, as the register reads them), as text otherwise.
bool SameMacAddress(const std::string& a, const std::string& b);
