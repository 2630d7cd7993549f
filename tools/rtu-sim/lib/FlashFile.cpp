/*
 * Keeps a flash chip in a file and enforces erased-as-0xFF and clear-bits-only rules on it. Read
 * fills every byte past the file's end with 0xFF. Program reads the current cells, ANDs in the new
 * data and writes them back in 64 KiB chunks. Erase either truncates the file or overwrites the
 * range with 0xFF. Each public call checks its range against the chip size before taking the mutex
 * that guards the descriptor. PreadAll and PwriteAll retry EINTR and short transfers.
 */
#include "FlashFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace rtusim {

namespace {

// Size of the 0xFF fill buffer and of each read-AND-write pass in Program, so no single buffer
// here grows past 64 KiB whatever the write size.
constexpr std::size_t kChunk = 64 * 1024;

// Stops early at end of file rather than failing, and reports the count through *got, so callers
// can pad the missing tail with 0xFF; false only on a real read error.
bool PreadAll(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset, std::size_t* got)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    *got = done;
    return true;
}

bool PwriteAll(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FlashFile::FlashFile(std::filesystem::path path, std::uint64_t size)
    : path_(std::move(path)), size_(size)
{
}

bool FlashFile::Open(bool readOnly, std::string* error)
{
    const int flags = readOnly ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC;
    UniqueFd fd(::open(path_.c_str(), flags, 0644));
    // Only a read-only open of a missing file succeeds without a descriptor: fd_ stays invalid,
    // Read then returns all 0xFF, and Program and Erase return false.
    if (!fd.Valid() && readOnly && errno == ENOENT) {
        return true;  // a chip nobody has written yet: it reads as erased
    }
    if (!fd.Valid()) {
        if (error != nullptr) {
            *error = "无法打开 " + path_.string() + "：" + std::strerror(errno);
        }
        return false;
    }
    std::lock_guard lock(mutex_);
    fd_ = std::move(fd);
    return true;
}

// Subtracts instead of adding so nothing overflows: with size_ 0x1000, offset 0xF00 and length
// 0x200 fail because 0x200 > 0x100. An offset equal to size_ with length 0 is accepted.
bool FlashFile::InRange(std::uint64_t offset, std::uint64_t length) const
{
    return offset <= size_ && length <= size_ - offset;
}

bool FlashFile::FileLength(std::uint64_t* length) const
{
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) {
        return false;
    }
    *length = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool FlashFile::Read(std::uint64_t offset, std::span<std::uint8_t> out) const
{
    if (!InRange(offset, out.size())) {
        return false;
    }
    std::lock_guard lock(mutex_);
    std::size_t got = 0;
    if (!fd_.Valid()) {
        std::fill(out.begin(), out.end(), std::uint8_t{0xFF});
        return true;
    }
    if (!PreadAll(fd_.Get(), out.data(), out.size(), offset, &got)) {
        return false;
    }
    // With a file 0x100 bytes long, reading 0x80 bytes at 0xC0 gets 0x40 from the file and sets
    // the last 0x40 to 0xFF.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), std::uint8_t{0xFF});
    return true;
}

bool FlashFile::FillErased(std::uint64_t from, std::uint64_t to)
{
    const std::vector<std::uint8_t> erased(kChunk, 0xFF);
    while (from < to) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - from));
        if (!PwriteAll(fd_.Get(), erased.data(), n, from)) {
            return false;
        }
        from += n;
    }
    return true;
}

bool FlashFile::Program(std::uint64_t offset, std::span<const std::uint8_t> data)
{
    if (!InRange(offset, data.size())) {
        return false;
    }
    std::lock_guard lock(mutex_);
    std::uint64_t fileLength = 0;
    if (!fd_.Valid() || !FileLength(&fileLength)) {
        return false;
    }
    // The gap between the file's end and the write must read as erased, not as zeros.
    if (offset > fileLength && !FillErased(fileLength, offset)) {
        return false;
    }
    std::vector<std::uint8_t> cells(std::min(data.size(), kChunk));
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(kChunk, data.size() - done);
        std::size_t got = 0;
        // Bits can only go from 1 to 0: old cells 0xF0 programmed with 0x3C become 0x30, and
        // programming 0xFF leaves a cell unchanged.
        if (!PreadAll(fd_.Get(), cells.data(), n, offset + done, &got)) {
            return false;
        }
        std::fill(cells.begin() + static_cast<std::ptrdiff_t>(got),
                  cells.begin() + static_cast<std::ptrdiff_t>(n), std::uint8_t{0xFF});
        for (std::size_t i = 0; i < n; ++i) {
            cells[i] &= data[done + i];
        }
        if (!PwriteAll(fd_.Get(), cells.data(), n, offset + done)) {
            return false;
        }
        done += n;
    }
    return true;
}

bool FlashFile::Erase(std::uint64_t offset, std::uint64_t length)
{
    if (!InRange(offset, length)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    std::uint64_t fileLength = 0;
    if (!fd_.Valid() || !FileLength(&fileLength)) {
        return false;
    }
    if (offset >= fileLength) {
        return true;  // already erased: nothing was ever written there
    }
    // The range reaches the end of the file, so cutting the file at offset erases it all, because
    // bytes past the end read as 0xFF; the file stays only as long as its written data.
    if (offset + length >= fileLength) {
        return ::ftruncate(fd_.Get(), static_cast<off_t>(offset)) == 0;
    }
    // A range inside the file must be overwritten with 0xFF, since truncating would also drop the
    // data after it.
    return FillErased(offset, offset + length);
}

}  // namespace rtusim
