// Read-back of what a download wrote: the board's boot loader sums a region with
// "crc32 ADDR LEN" and the station compares that with the CRC-32 of the image's bytes.
// U-Boot 2010.06 answers "CRC32 for 10400000 ... 1041ffff ==> 1a2b3c4d" (first and last
// address, then the sum); later versions print "crc32 for ..." with the same fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One answer of the board to "crc32".
struct BoardCrc {
    std::uint32_t first = 0; // first address summed
    std::uint32_t last = 0;  // last address summed
    std::uint32_t crc = 0;
};

// The last "CRC32 for FIRST ... LAST ==> SUM" line in text (either case of "crc32"; every
// number hexadecimal, with or without 0x); nothing when text holds none.
std::optional<BoardCrc> ParseCrc32Answer(std::string_view text);

// CRC-32 of data as zlib and U-Boot compute it.
std::uint32_t Crc32Of(std::string_view data);

// A value as the board prints it: eight lower-case hexadecimal digits.
std::string Crc32Text(std::uint32_t value);

// Where an image of the plan is written: a NOR flash address the board reads directly, or a
// NAND offset it first reads back into RAM.
struct ReadBackRegion {
    std::uint32_t address = 0;
    bool nand = false;
};
// The region image key is written to; nothing for a key the download never writes.
std::optional<ReadBackRegion> ReadBackRegionOf(std::string_view key);

// RAM the NAND is read back into: far from the load address, so a failed read never leaves
// the fetched image where the sum is taken.
inline constexpr std::uint32_t kReadBackRam = 0x22000000;
