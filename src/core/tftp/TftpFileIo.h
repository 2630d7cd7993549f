// Small helpers the TFTP server and the update transfer share: opening the file to send,
// whole-block reads, and names made safe to show on the operator's console.
#pragma once

#include "config/UniqueFd.h"

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Opens path for reading when it is a regular file, and fills st; an invalid descriptor
// otherwise. A FIFO or a device never holds up the open (it would wedge the thread).
CUniqueFd OpenRegularFile(const std::string& path, struct stat& st);

// Reads up to size bytes from fd; short only at the end of the file. -1 on a read error.
ssize_t ReadBlock(int fd, char* buffer, std::size_t size);

// A text from the network as it is shown in the log or a message: control bytes would drive
// the operator's terminal, so each is shown as '?'.
std::string Printable(std::string text);
