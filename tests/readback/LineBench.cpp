/*
 * Builds one bench: cable_ (its master side for each board, its slave path for the station), a
 * station with fast dialogue timing that logs into a recording console, and the station's TFTP
 * server. NewBoard swaps the simulated board on the master side, Download runs one job, and JobLog
 * slices the console text from where that job began.
 */
#include "LineBench.h"

#include "FastDialogue.h"
#include "ProcessStation.h"
#include "config/Config.h"
#include "config/IniFile.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {
// The station's TFTP server takes any free port; each board is told which.
const bool kAnyTftpPort = ::setenv("KELVANE_TFTP_PORT", "0", 1) == 0;
} // namespace

CLineBench::CLineBench()
{
    EXPECT_TRUE(kAnyTftpPort);
    EXPECT_TRUE(cable_.Valid());
    station_ = std::make_unique<CStation>(FastDialogueTiming());
    station_->Sink().Listen(&log_);
    EXPECT_EQ(station_->Tftp().Start(), 1);
    // The station is told the cable's slave side before StartUp, so that is the port it opens.
    CIniFile(IniPath()).WriteString("Serial", "Port", cable_.SlavePath());
    station_->StartUp();
}

CLineBench::~CLineBench()
{
    station_.reset(); // the job ends before the board goes
    if (board_)
        board_->Stop();
}

void CLineBench::NewBoard(const std::vector<std::string>& faults)
{
    if (board_)
        board_->Stop();
    rtusim::SimOptions options;
    options.stateDir = FreshFolder("board" + std::to_string(++boards_));
    // The server took any free port because KELVANE_TFTP_PORT is 0, so each board is given the
    // port actually bound.
    options.tftpPort = station_->Tftp().BoundPort();
    for (const std::string& text : faults) {
        std::string error;
        EXPECT_TRUE(rtusim::ParseFault(text, &options.faults, &error)) << error;
    }
    board_ = std::make_unique<rtusim::RtuSimulator>(options);
    std::string error;
    EXPECT_TRUE(board_->StartOnMaster(cable_.MasterFd(), &error)) << error;
}

int CLineBench::Download(const DownloadItems& items)
{
    jobStart_ = log_.Text().size();
    if (station_->PrepareDownload() != 1 || station_->StartDownload(items) != 1)
        return -2;
    EXPECT_TRUE(station_->Engine().WaitJobEnd(300000));
    EXPECT_TRUE(station_->Sink().Flush());
    return station_->Engine().LastJobResult();
}

std::string CLineBench::JobLog()
{
    EXPECT_TRUE(station_->Sink().Flush());
    return log_.Text().substr(jobStart_);
}
