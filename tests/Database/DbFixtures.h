// Helpers shared by the register tests: the Access fixtures (read in place, never written)
// and a capture of what reaches file descriptor 2 while a piece of code runs.
#pragma once

#include <string>

// Full path of a file in the MAC register fixture folder.
std::string MacFixturePath(const std::string& name);
// The bytes of a MAC register fixture (empty when it cannot be read: the test then fails).
std::string MacFixtureBytes(const std::string& name);

// Points a file descriptor (stderr unless told) at a temporary file while it lives; Text()
// is what was written.
class CStderrCapture {
public:
    explicit CStderrCapture(int fd = 2);
    ~CStderrCapture();
    CStderrCapture(const CStderrCapture&) = delete;
    CStderrCapture& operator=(const CStderrCapture&) = delete;
    // Restores the descriptor (once) and returns everything written meanwhile.
    std::string Text();

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};
