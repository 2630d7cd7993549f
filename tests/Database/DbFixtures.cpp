/*
 * Reads the MAC register fixtures, patches one column's type code in a Jet 4 table definition, and
 * redirects a file descriptor into an unlinked temporary file. CStderrCapture's constructor
 * flushes stdio and redirects the descriptor; Text() flushes again, restores it and reads the file
 * back.
 */
#include "DbFixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

std::string MacFixturePath(const std::string& name)
{
    return std::string(KELVANE_FIXTURES_DIR) + "/mac-register/" + name;
}

std::string MacFixtureBytes(const std::string& name)
{
    std::ifstream in(MacFixturePath(name), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An existing but empty fixture is reported as a failure too, as emptiness is the only signal.
    if (bytes.empty())
        ADD_FAILURE() << "cannot read fixture " << name;
    return bytes;
}

std::string RetypeColumn(std::string bytes, const std::string& column, unsigned char type)
{
    // Jet 4 table definition page: type 0x02 0x01, column count at 45, real index count at
    // 51, then 12 bytes per real index, 25 bytes per column (type code first), then the
    // column names as a 16-bit length and UTF-16LE text, in the same order.
    constexpr std::size_t kPage = 4096;
    std::string name16;
    for (char c : column) {
        name16 += c;
        name16 += '\0';
    }
    // Little-endian read: bytes 0x05 0x00 at at give 5.
    const auto load = [&bytes](std::size_t at, std::size_t size) {
        std::size_t value = 0;
        for (std::size_t i = size; i-- > 0;)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    // Only whole 4096-byte pages are searched; a trailing partial page is ignored.
    for (std::size_t page = 0; page + kPage <= bytes.size(); page += kPage) {
        if (bytes[page] != 2 || bytes[page + 1] != 1 || bytes.substr(page, kPage).find(name16) == std::string::npos)
            continue;
        const std::size_t columns = load(page + 45, 2);
        // Column records start after 63 header bytes and 12 bytes per real index, so two indexes
        // put the first column at page offset 87.
        const std::size_t first = page + 63 + load(page + 51, 4) * 12;
        std::size_t at = first + columns * 25;
        for (std::size_t i = 0; i < columns && at + 2 < page + kPage; ++i) {
            const std::size_t length = load(at, 2);
            if (bytes.compare(at + 2, length, name16) == 0) {
                // Names and column records share one order, so the i-th name's record takes the
                // new type code.
                bytes[first + i * 25] = static_cast<char>(type);
                return bytes;
            }
            at += 2 + length;
        }
    }
    ADD_FAILURE() << "column " << column << " not found";
    return {};
}

CStderrCapture::CStderrCapture(int fd) : fd_(fd)
{
    // Flushing first sends output buffered before the capture to the original destination.
    std::fflush(stdout);
    std::fflush(stderr);
    char name[] = "/tmp/kelvane-stderr-XXXXXX";
    file_ = ::mkstemp(name);
    if (file_ < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return;
    }
    ::unlink(name);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
}

CStderrCapture::~CStderrCapture()
{
    // Restores the descriptor if Text() was never called.
    Text();
}

std::string CStderrCapture::Text()
{
    // saved_ is -1 after the first call or a failed mkstemp, so later calls return only the text
    // already collected.
    if (saved_ >= 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
        char buffer[4096];
        ::lseek(file_, 0, SEEK_SET);
        // At most 1024 reads of 4096 bytes, 4 MiB, are kept.
        for (int i = 0; i < 1024; ++i) {
            const ssize_t n = ::read(file_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(file_);
        file_ = -1;
    }
    return text_;
}
