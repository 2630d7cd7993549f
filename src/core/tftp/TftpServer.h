// The built-in TFTP server from which the board fetches its images: one worker thread,
// one session at a time, files only from its file table.
#pragma once

#include "hmsg/Msg.h"
#include "tftp/UniqueFd.h"
#include "tftp/WakeEvent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sockaddr_in;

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
    // After a failed Start: 1 when the port could not be bound for lack of rights (a port
    // below 1024 needs root or cap_net_bind_service), else 0.
    int BindDenied() const;

    // How long each reply is awaited (about 2 s). For tests of the time-out path.
    void SetReplyWait(std::chrono::milliseconds wait);

private:
    enum class Wait { Reply, TimedOut, Stopped };

    void Run();
    void Serve(const char* request, std::size_t length, const sockaddr_in& peer);
    // Takes the next datagram of one byte or more from the session socket.
    Wait AwaitReply(int fd, std::size_t& length);
    // Awaits the acknowledgement of DATA block `counter`, or of the OACK when counter is 0,
    // and logs what ends the session when it does not come. true when it came.
    bool AwaitAck(int fd, std::uint32_t counter);
    // The table's path for a request name; false when the table does not hold the name.
    bool LookUp(const std::string& name, std::string& path);
    void SignalDone();

    CMsg& sink_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<int> stop_{0};
    std::atomic<unsigned short> boundPort_{0};
    std::atomic<int> bindDenied_{0};
    std::atomic<long long> replyWaitMs_{2002};
    std::mutex control_; // Start and Stop
    CUniqueFd listen_;
    CWakeEvent wake_;

    std::mutex doneLock_;
    std::condition_variable doneCv_;
    bool done_ = false;

    std::mutex tableLock_;
    std::vector<std::string> names_;
    std::vector<std::string> paths_;

    // Worker-only buffers, allocated once: the received request or reply, and two DATA
    // packets (the one in flight and the next block read while its ACK is awaited).
    std::vector<char> recv_;
    std::vector<char> data_[2];
};
