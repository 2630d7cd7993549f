// Small helpers the TFTP server and the update transfer share: whole-block file reads and
// names made safe to show on the operator's console.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Reads up to size bytes from fd; short only at the end of the file. -1 on a read error.
ssize_t ReadBlock(int fd, char* buffer, std::size_t size);

// A text from the network as it is shown in the log or a message: control bytes would drive
// the operator's terminal, so each is shown as '?'.
std::string Printable(std::string text);
