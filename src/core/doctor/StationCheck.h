// What a first real board needs, checked one by one without touching a board or sending a
// packet: the station folder and download.ini, the current plan and its images, the serial
// port, the TFTP port, the PC address, the MAC register and the loader's applet folder. Both
// front ends show the same list: kelvane-cli doctor prints it, the window's Help menu opens
// it in a dialog. Any thread may run the checks; they take a few seconds at most (the
// register's look-up runs in a child process bounded in time).
#pragma once

#include <string>
#include <vector>

// One check's outcome: its name ("串口 /dev/ttyUSB0"), whether it passed, and the text: a
// note for a passed check (may be empty), the problem and what to do for a failed one.
struct StationCheckResult {
    std::string name;
    bool ok = false;
    std::string text;

    // The line the station prints: "name: ok", "name: ok  (note)" or "name: problem".
    std::string Line() const;
};

class CStationCheck {
public:
    // What the calling program holds itself, so that its own port and server are not taken
    // for another program's.
    struct Held {
        // The serial port to check; empty: [Serial] Port of download.ini ("COM1" when none).
        std::string portName;
        // The calling program has that port open.
        bool portOpen = false;
        // The UDP port of the calling program's running TFTP server; 0 when none runs.
        unsigned short tftpPort = 0;
    };

    // Runs every check, in the order of the list.
    static std::vector<StationCheckResult> Run(const Held& held);
    static std::vector<StationCheckResult> Run() { return Run(Held{}); }
    // True when every check passed.
    static bool AllOk(const std::vector<StationCheckResult>& results);
};
