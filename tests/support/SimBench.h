// A station and a simulated board wired together as on the factory bench, in one process:
// the station's TFTP server on a free loopback port, the board fetching from it, its console
// on a pseudo-terminal named in download.ini. For the end-to-end tests that link the core and
// rtu-sim; the station folder (StationDir or ProcessStation) is the caller's.
#pragma once

#include "FastDialogue.h"
#include "RecordingConsole.h"
#include "RtuSimulator.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct SimBench {
    CRecordingConsole log; // the log, message boxes and job ends
    std::unique_ptr<CStation> station;
    std::unique_ptr<rtusim::RtuSimulator> board;

    // boardFolder: the board's state folder (made fresh by the caller).
    explicit SimBench(const std::string& boardFolder, rtusim::FaultSettings faults = {})
    {
        // The station's server takes any free port; the board is told which.
        EXPECT_EQ(::setenv("KELVANE_TFTP_PORT", "0", 1), 0);
        station = std::make_unique<CStation>(FastDialogueTiming());
        station->Sink().Listen(&log);
        EXPECT_EQ(station->Tftp().Start(), 1);
        rtusim::SimOptions options;
        options.stateDir = boardFolder;
        options.tftpPort = station->Tftp().BoundPort();
        options.faults = std::move(faults);
        board = std::make_unique<rtusim::RtuSimulator>(options);
        std::string error;
        EXPECT_TRUE(board->Start(&error)) << error;
        CIniFile(IniPath()).WriteString("Serial", "Port", board->SlavePath());
        station->StartUp();
    }
    SimBench(const SimBench&) = delete;
    SimBench& operator=(const SimBench&) = delete;
    ~SimBench()
    {
        station.reset(); // the job ends before the board goes
        board->Stop();
    }

    // Starts a download as the console does it: the pre-start checks, then the job.
    bool Start(const DownloadItems& items = {})
    {
        return station->PrepareDownload() == 1 && station->StartDownload(items) == 1;
    }

    // Starts a download and runs it to its end; the job's result (1, 0; -1 stopped; -2 when
    // it did not start).
    int Download(const DownloadItems& items = {})
    {
        if (!Start(items))
            return -2;
        EXPECT_TRUE(station->Engine().WaitJobEnd(300000));
        EXPECT_EQ(station->Sink().IsBusy2(), 0);
        const int result = station->Engine().LastJobResult();
        EXPECT_TRUE(station->Sink().Flush());
        EXPECT_EQ(log.JobEnds(), std::vector<int>{result}) << "one job-ended event per job";
        return result;
    }

    // The log and the message boxes, once everything reported so far has arrived.
    std::string Log()
    {
        // A station that is gone has delivered everything it reported.
        if (station) {
            EXPECT_TRUE(station->Sink().Flush());
        }
        return log.Text();
    }
    std::vector<std::string> Boxes()
    {
        EXPECT_TRUE(station->Sink().Flush());
        return log.Boxes();
    }

    std::vector<std::uint8_t> Nor(std::uint32_t address, std::size_t size) { return board->ReadNor(address, size); }
};
