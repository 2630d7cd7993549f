// The built-in TFTP server from which the board fetches its images: a listening thread that
// takes the requests and up to kMaxSessions transfers at once, each on a socket and a thread
// of its own; files only from its file table. Every transfer resends its last packet when the
// reply does not come (a bounded number of times) and never answers a duplicate
// acknowledgement twice.
#pragma once

#include "hmsg/Msg.h"
#include "config/UniqueFd.h"
#include "tftp/WakeEvent.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

class CTftpServer {
public:
    // Transfers served at once; a request beyond them is refused with an ERROR packet.
    static constexpr int kMaxSessions = 8;

    // How long each reply is awaited before the last packet goes again, and how many times it
    // goes again: the option acknowledgement a few times (a requester that never answers it
    // is a stray one), a DATA block long enough to outlast U-Boot's own resends of its ACK
    // (5 s each, ten times).
    struct Timing {
        std::chrono::milliseconds replyWait{2002};
        unsigned oackResends = 3;
        unsigned dataResends = 25;
    };

    explicit CTftpServer(CMsg& sink);
    CTftpServer(const CTftpServer&) = delete;
    CTftpServer& operator=(const CTftpServer&) = delete;
    virtual ~CTftpServer();

    int Start();      // 1 running (also when it already ran), 0 failure
    void Stop();      // ends every transfer and joins every thread
    int IsRunning() const;
    int AddFile(const std::string& requestName, const std::string& path); // always 1
    // Serves requestName from bytes already read (one job's copy of the image); path is what
    // the log names. Replaces nothing of AddFile's meaning for other names.
    int AddImage(const std::string& requestName, const std::string& path,
                 std::shared_ptr<const std::string> bytes); // always 1
    void ClearFiles();

    // The UDP port the server listens on: 69 unless KELVANE_TFTP_PORT names another (also 69
    // when the variable holds no port number: Start then refuses to run).
    static unsigned short ListenPort();
    // Reads a KELVANE_TFTP_PORT value: 1 and the port when it is a number from 0 to 65535.
    static int ParsePort(const std::string& text, unsigned short& port);
    // The port actually bound while running (useful when KELVANE_TFTP_PORT is 0).
    unsigned short BoundPort() const;
    // After a failed Start: 1 when the port could not be bound for lack of rights (a port
    // below 1024 needs root or cap_net_bind_service), else 0.
    int BindDenied() const;
    // After a failed Start: 1 when KELVANE_TFTP_PORT holds no port number, else 0.
    int PortInvalid() const;
    // After a failed Start: the UDP port it tried to bind and the system's error number
    // (EADDRINUSE: taken; EACCES: needs rights; 0 when it failed before the bind).
    unsigned short TriedPort() const;
    int StartError() const;

    void SetTiming(const Timing& timing);
    // The reply wait alone (the resend counts stay).
    void SetReplyWait(std::chrono::milliseconds wait);
    // Transfers running now.
    int SessionCount() const;

private:
    struct Entry {
        std::string name;
        std::string path;
        std::shared_ptr<const std::string> bytes; // null: read the file at path
    };
    struct Session;
    class CRefusals;

    void Run();
    void OnRequest(const char* request, std::size_t length, const sockaddr_in& peer);
    void RunSession(Session& session);
    // The table's entry for a request name; false when the table does not hold it.
    bool LookUp(const std::string& name, Entry& entry);
    // The request names of the table, for the log ("无" when it is empty).
    std::string TableNames();
    void ReapSessions(bool all);

    CMsg& sink_;
    std::thread listener_;
    std::atomic<bool> running_{false};
    std::atomic<int> stop_{0};
    std::atomic<unsigned short> boundPort_{0};
    std::atomic<int> bindDenied_{0};
    std::atomic<int> portInvalid_{0};
    std::atomic<unsigned short> triedPort_{0};
    std::atomic<int> startError_{0};
    std::atomic<long long> replyWaitMs_{2002};
    std::atomic<unsigned> oackResends_{3};
    std::atomic<unsigned> dataResends_{25};
    std::atomic<int> sessionCount_{0};
    std::atomic<std::uint64_t> progressOwner_{0}; // the session that feeds the progress pane
    std::atomic<std::uint64_t> tableVersion_{0};
    std::mutex control_; // Start and Stop
    CUniqueFd listen_;
    CWakeEvent wake_;

    std::mutex tableLock_;
    std::vector<Entry> table_;

    // The listening thread's own (and Stop's once that thread has ended).
    std::list<std::unique_ptr<Session>> sessions_;
    std::unique_ptr<CRefusals> refusals_;
    std::uint64_t nextSessionId_ = 0;
    std::vector<char> recv_;
};
