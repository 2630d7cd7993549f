/*
 * Builds a CamelCase name by upper-casing the first ASCII letter or digit of each run and dropping
 * every other character.
 */
#include "ParamName.h"

#include <cctype>

std::string ParamName(std::string_view description, std::size_t index)
{
    std::string name;
    bool wordStart = true;
    for (const char c : description) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above count as separators, so "a-b é c" becomes "ABC".
        if (u < 0x80 && std::isalnum(u)) {
            name += wordStart ? static_cast<char>(std::toupper(u)) : c;
            wordStart = false;
        } else {
            wordStart = true;
        }
    }
    return name.empty() ? "Case" + std::to_string(index) : name;
}
