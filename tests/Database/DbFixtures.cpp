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
    if (bytes.empty())
        ADD_FAILURE() << "cannot read fixture " << name;
    return bytes;
}

CStderrCapture::CStderrCapture(int fd) : fd_(fd)
{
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
    Text();
}

std::string CStderrCapture::Text()
{
    if (saved_ >= 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
        char buffer[4096];
        ::lseek(file_, 0, SEEK_SET);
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
