// Helpers for the TFTP tests: the station folder, a recording message sink, a scripted UDP
// peer on loopback and child processes ended by their pid.
#pragma once

#include "RecordingConsole.h"
#include "ChildProcess.h"
#include "LoopbackPorts.h"

#include "hmsg/Msg.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tftptest {

// The station folder of this test process (KELVANE_HOME): the shared one of ProcessStation.h,
// in place before the first test and removed at exit.
const std::string& StationDir();
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
std::string RandomBytes(std::size_t n, unsigned seed);

// A FIFO at path, for the files that must never be opened as an image. When it goes, it
// opens itself for writing once, which frees a reader that an open of it would hold up.
class CFifo {
public:
    explicit CFifo(std::string path);
    CFifo(const CFifo&) = delete;
    CFifo& operator=(const CFifo&) = delete;
    ~CFifo();

private:
    std::string path_;
};

// A sink whose console records; progress reports are counted.
class CRecordingSink : public CMsg {
public:
    CRecordingSink() { Attach(nullptr, &console, nullptr, nullptr); }
    ~CRecordingSink() override { Attach(nullptr, nullptr, nullptr, nullptr); }
    void ShowProgress(std::uint32_t done, std::uint32_t total) override;
    CRecordingConsole console;
    std::vector<int> Percents();
    // Waits (bounded) until count progress reports have come.
    bool WaitForReports(std::size_t count);

private:
    std::mutex progressLock_;
    std::condition_variable progressCv_;
    std::vector<int> percents_;
};

// A UDP socket on 127.0.0.1 with an ephemeral port.
class CUdpPeer {
public:
    CUdpPeer();
    CUdpPeer(const CUdpPeer&) = delete;
    CUdpPeer& operator=(const CUdpPeer&) = delete;
    ~CUdpPeer();
    unsigned short Port() const;
    void SendTo(unsigned short port, const std::string& bytes);
    // Sends to the address of the last datagram received.
    void Reply(const std::string& bytes);
    // Receives one datagram within limit; false on time-out.
    bool Receive(std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when a datagram is waiting now.
    bool Pending();
    const sockaddr_in& LastSender() const { return last_; }

private:
    int fd_ = -1;
    sockaddr_in last_{};
};

std::string Be16(std::uint16_t v);
std::string Request(std::uint16_t opcode, const std::string& name, const std::string& mode,
                    const std::string& options = "");
std::string Ack(std::uint16_t block);
std::uint16_t OpcodeOf(const std::string& packet);
std::uint16_t BlockOf(const std::string& packet);

// tftpd-hpa on a loopback port of its own, writing into a folder owned by nobody (it needs
// root); ended by its pid.
class CTftpdHpa {
public:
    CTftpdHpa();
    CTftpdHpa(const CTftpdHpa&) = delete;
    CTftpdHpa& operator=(const CTftpdHpa&) = delete;
    ~CTftpdHpa();
    bool Ready() const { return ready_; }
    unsigned short Port() const { return port_; }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
    unsigned short port_ = 0;
    std::unique_ptr<CChild> child_;
    bool ready_ = false;
};
bool CanRunTftpdHpa();

} // namespace tftptest
