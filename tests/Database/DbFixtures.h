// Helpers shared by the register tests: the Access fixtures (read in place, never written)
// and a capture of what reaches file descriptor 2 while a piece of code runs.
#pragma once

#include <string>

// Full path of a file in the MAC register fixture folder.
std::string MacFixturePath(const std::string& name);
// The bytes of a MAC register fixture (empty when it cannot be read: the test then fails).
std::string MacFixtureBytes(const std::string& name);
// bytes (an Access 2000 file) with the type code of one column of one table changed in its
// table definition: the rows stay as they are and are read as the new kind. Empty when the
// column is not found.
std::string RetypeColumn(std::string bytes, const std::string& column, unsigned char type);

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
