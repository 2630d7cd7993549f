// One flash chip of the simulated board, kept in a file so that it outlives the board.
//
// The file holds the chip from offset 0 and grows only as far as something was written:
// bytes past its end read as 0xFF, the erased state, so a fresh chip costs no disk space.
// Programming clears bits only (new = old AND data), as NOR and NAND cells do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>

#include "UniqueFd.h"

namespace rtusim {

class FlashFile {
public:
    FlashFile(std::filesystem::path path, std::uint64_t size);
    FlashFile(const FlashFile&) = delete;
    FlashFile& operator=(const FlashFile&) = delete;

    // Opens (readOnly) or opens and creates the file. False with a reason on failure.
    // A missing file opened readOnly is a chip never written: it reads as erased.
    bool Open(bool readOnly, std::string* error);

    std::uint64_t Size() const { return size_; }
    const std::filesystem::path& Path() const { return path_; }

    // Each returns false when the range leaves the chip or the file cannot be used.
    bool Read(std::uint64_t offset, std::span<std::uint8_t> out) const;
    bool Program(std::uint64_t offset, std::span<const std::uint8_t> data);
    bool Erase(std::uint64_t offset, std::uint64_t length);

private:
    bool InRange(std::uint64_t offset, std::uint64_t length) const;
    bool FileLength(std::uint64_t* length) const;
    bool FillErased(std::uint64_t from, std::uint64_t to);  // caller holds mutex_

    std::filesystem::path path_;
    std::uint64_t size_;
    mutable std::mutex mutex_;
    UniqueFd fd_;
};

}  // namespace rtusim
