/*
 * Models the board SDRAM as 64 one-megabyte chunks, each allocated on its first write. Read and
 * Write bounds-check with Contains, then split each access at chunk edges. One mutex serializes
 * Read, Write and Clear. Clear frees every chunk, so all of RAM reads as zeros again.
 */
#include "BoardRam.h"

#include <algorithm>
#include <cstring>

namespace rtusim {

bool BoardRam::Contains(std::uint64_t address, std::uint64_t length)
{
    // Subtracting kBase first keeps the sums from overflowing. Address 0x23FFFFFC with length 4
    // gives offset 0x3FFFFFC and 4 <= 4, so it is accepted; length 5 is refused.
    return address >= kBase && address - kBase <= kSize && length <= kSize - (address - kBase);
}

bool BoardRam::Read(std::uint32_t address, std::span<std::uint8_t> out) const
{
    if (!Contains(address, out.size())) {
        return false;
    }
    std::lock_guard lock(mutex_);
    std::uint32_t offset = address - kBase;
    std::size_t done = 0;
    while (done < out.size()) {
        // An access that crosses a chunk edge is split. At offset 0xFFFFE, 4 bytes become 2 bytes
        // at the end of chunk 0 and 2 at the start of chunk 1.
        const std::uint32_t inChunk = offset % kChunk;
        const std::size_t n = std::min<std::size_t>(kChunk - inChunk, out.size() - done);
        const auto& chunk = chunks_[offset / kChunk];
        if (chunk) {
            std::memcpy(out.data() + done, chunk.get() + inChunk, n);
        } else {
            // A chunk that was never written reads as zeros and stays unallocated.
            std::memset(out.data() + done, 0, n);
        }
        done += n;
        offset += static_cast<std::uint32_t>(n);
    }
    return true;
}

bool BoardRam::Write(std::uint32_t address, std::span<const std::uint8_t> data)
{
    if (!Contains(address, data.size())) {
        return false;
    }
    std::lock_guard lock(mutex_);
    std::uint32_t offset = address - kBase;
    std::size_t done = 0;
    while (done < data.size()) {
        const std::uint32_t inChunk = offset % kChunk;
        const std::size_t n = std::min<std::size_t>(kChunk - inChunk, data.size() - done);
        // Only written chunks take memory; the first write into a chunk allocates all of it.
        auto& chunk = chunks_[offset / kChunk];
        if (!chunk) {
            chunk = std::make_unique<std::uint8_t[]>(kChunk);  // zero-filled
        }
        std::memcpy(chunk.get() + inChunk, data.data() + done, n);
        done += n;
        offset += static_cast<std::uint32_t>(n);
    }
    return true;
}

void BoardRam::Clear()
{
    std::lock_guard lock(mutex_);
    for (auto& chunk : chunks_) {
        chunk.reset();
    }
}

}  // namespace rtusim
