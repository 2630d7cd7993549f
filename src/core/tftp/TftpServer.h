// The built-in TFTP server from which the board fetches its images: one worker thread,
// one session at a time, files only from its file table.
#pragma once

#include "hmsg/Msg.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CTftpServer {
public:
    explicit CTftpServer(CMsg& sink);
    CTftpServer(const CTftpServer&) = delete;
    CTftpServer& operator=(const CTftpServer&) = delete;
    virtual ~CTftpServer();

    int Start();      // 1 running (also when it already ran), 0 failure
    void Stop();
    int IsRunning() const;
    int AddFile(const std::string& requestName, const std::string& path); // always 1
    void ClearFiles();

    // The UDP port the server listens on: 69 unless KELVANE_TFTP_PORT names another.
    static unsigned short ListenPort();
    // The port actually bound while running (useful when KELVANE_TFTP_PORT is 0).
    unsigned short BoundPort() const;

private:
    CMsg& sink_;
    // further members are the TFTP subsystem's own
};
