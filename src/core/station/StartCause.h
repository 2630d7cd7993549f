// The line that follows a refused start: what was tried and why it failed, with what to do.
// Both front ends show the same line; only where a setting is changed differs (the window's
// options sheet, or download.ini for kelvane-cli, which has no menu).
#pragma once

#include "serial/Serial.h"

#include <string>

class CTftpServer;

enum class FrontEnd { Window, CommandLine };

// The station folder and its download.ini: empty when both can be used, else one line that
// names the folder or the file and its problem (missing, not a folder or not a file,
// unreadable, empty).
std::string StationFolderCause(FrontEnd frontEnd);

// The serial port after a failed CSerial::Open: the port's name, the device path it maps to
// and the system's reason (a missing device, no rights, held by another program, not a
// serial device).
std::string SerialOpenCause(const std::string& portName, const SerialOpenError& error,
                            FrontEnd frontEnd);

// The TFTP server after a failed Start: the UDP port it tried and whether it is taken or
// needs rights (with the setcap command for this program).
std::string TftpStartCause(const CTftpServer& server);

// download.ini holds no [Net] PCIP.
std::string MissingPcIpCause(FrontEnd frontEnd);

// The other program that has the device (or file) at path open: "minicom (pid 1234)", or
// empty when none is seen (only this user's processes can be looked at).
std::string DeviceHolder(const std::string& path);
