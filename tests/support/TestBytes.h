// Reproducible contents for images and files in tests: the same seed gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed);
std::string RandomText(std::size_t size, unsigned seed);
