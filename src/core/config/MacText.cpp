/*
 * Parses colon-separated MAC texts into six octets, tells whether those octets may be given to a
 * board, and compares two texts as addresses. ParseMacText first splits the text at colons
 * according to the MacColons rule, then checks each piece as one or two hex digits. SameMacAddress
 * parses both texts with the Collapsed rule and falls back to comparing the texts when either does
 * not parse.
 */
#include "config/MacText.h"

#include <vector>

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool ParseMacText(const std::string& text, MacColons colons, MacOctets& octets)
{
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t colon = text.find(':', pos);
        const std::size_t end = colon == std::string::npos ? text.size() : colon;
        // Collapsed drops the empty pieces left by leading, trailing or repeated colons, so
        // "02::4B:56:00:00:01" gives six pieces. Single keeps them, so the same text gives seven
        // pieces with an empty one and fails later.
        if (end > pos || colons == MacColons::Single)
            pieces.push_back(text.substr(pos, end - pos));
        // Splitting stops once a seventh piece is held, because seven is already a failure and a
        // long text need not be split to its end.
        if (colon == std::string::npos || pieces.size() > 6)
            break;
        pos = colon + 1;
    }
    if (pieces.size() != 6)
        return false;
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string& piece = pieces[i];
        // One or two hex digits keep value within 0..255, so the cast to uint8_t below never cuts
        // bits.
        if (piece.empty() || piece.size() > 2)
            return false;
        int value = 0;
        for (char c : piece) {
            const int digit = HexDigit(c);
            if (digit < 0)
                return false;
            value = value * 16 + digit;
        }
        octets[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

bool IsAssignableMac(const MacOctets& octets)
{
    bool allZero = true;
    for (std::uint8_t o : octets)
        allZero = allZero && o == 0;
    // The low bit of the first octet is the group (multicast) bit, so "01:..." is refused while
    // "02:..." passes.
    return !allZero && (octets[0] & 1u) == 0;
}

bool SameMacAddress(const std::string& a, const std::string& b)
{
    MacOctets first{};
    MacOctets second{};
    // If either text does not parse, only identical texts match. Otherwise "02:4b::56:00:00:01"
    // and "02:4B:56:00:00:01" are the same address.
    if (ParseMacText(a, MacColons::Collapsed, first) && ParseMacText(b, MacColons::Collapsed, second))
        return first == second;
    return a == b;
}
