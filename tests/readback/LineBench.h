// A station and a line of simulated boards on one serial cable, as on the factory bench: the
// station keeps its port and TFTP server, and each new board (fresh flash and environment)
// is plugged in where the last one was. The station folder is the test program's.
#pragma once

#include "RecordingConsole.h"
#include "RtuSimulator.h"
#include "Pty.h"
#include "station/Station.h"

#include <memory>
#include <string>
#include <vector>

class CLineBench {
public:
    CLineBench();
    ~CLineBench();
    CLineBench(const CLineBench&) = delete;
    CLineBench& operator=(const CLineBench&) = delete;

    // Unplugs the board on the cable (if any) and plugs in a new one with these faults
    // ("no-cmd=crc32", ...).
    void NewBoard(const std::vector<std::string>& faults = {});
    // Powers the board on the cable off and on again (the station asks for it before a job).
    void PowerCycle() { board_->PowerCycle(); }

    // A download as the console starts it: the job's result (1, 0; -1 stopped; -2 refused).
    int Download(const DownloadItems& items = {});
    // The log of the last Download alone.
    std::string JobLog();

    rtusim::RtuSimulator& Board() { return *board_; }
    CStation& Station() { return *station_; }

private:
    CRecordingConsole log_;
    CPty cable_;
    std::unique_ptr<CStation> station_;
    std::unique_ptr<rtusim::RtuSimulator> board_;
    int boards_ = 0;
    std::size_t jobStart_ = 0;
};
