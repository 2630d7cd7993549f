// Owns one file descriptor (socket, file, eventfd) and closes it exactly once.
#pragma once

#include <unistd.h>
#include <utility>

class CUniqueFd {
public:
    CUniqueFd() = default;
    explicit CUniqueFd(int fd) : fd_(fd) {}
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;
    // The source is left at -1, so only this object will close the descriptor.
    CUniqueFd(CUniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept
    {
        // Without this check, a self-move would close the descriptor and then keep its stale
        // number.
        if (this != &other)
            Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~CUniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Any held descriptor is closed before fd is taken. Reset() with no argument closes the
    // descriptor and leaves the object empty.
    void Reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
