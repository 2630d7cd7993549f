// CRC-32 as U-Boot's "crc32" command and zlib compute it (reflected, polynomial 0xEDB88320).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtusim {

// Continues a running CRC: start with crc 0, feed the pieces in order.
std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

}  // namespace rtusim
