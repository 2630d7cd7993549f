#include "tftp/TftpFileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

CUniqueFd OpenRegularFile(const std::string& path, struct stat& st)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer and a serial device for its
    // carrier; for a regular file the flag changes nothing.
    CUniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.Valid() && (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)))
        file.Reset();
    return file;
}

ssize_t ReadBlock(int fd, char* buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

std::string Printable(std::string text)
{
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    return text;
}
