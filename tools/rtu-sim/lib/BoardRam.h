// The board's SDRAM: volatile, lost on every power cycle. Memory is taken only for the
// megabytes that were written; the rest reads as zeros.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace rtusim {

class BoardRam {
public:
    static constexpr std::uint32_t kBase = 0x20000000U;
    static constexpr std::uint32_t kSize = 64U * 1024U * 1024U;

    // Addresses are the board's bus addresses. False when the range leaves the RAM.
    bool Read(std::uint32_t address, std::span<std::uint8_t> out) const;
    bool Write(std::uint32_t address, std::span<const std::uint8_t> data);
    static bool Contains(std::uint64_t address, std::uint64_t length);
    void Clear();

private:
    static constexpr std::uint32_t kChunk = 1024U * 1024U;
    std::array<std::unique_ptr<std::uint8_t[]>, kSize / kChunk> chunks_;
    mutable std::mutex mutex_;
};

}  // namespace rtusim
