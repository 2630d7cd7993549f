/*
 * Fills buffers from an mt19937 seeded with seed, keeping the low 8 bits of each draw. The same
 * size and seed therefore always give the same bytes.
 */
#include "TestBytes.h"

#include <random>

std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

std::string RandomText(std::size_t size, unsigned seed)
{
    const std::vector<std::uint8_t> bytes = RandomBytes(size, seed);
    return std::string(bytes.begin(), bytes.end());
}
