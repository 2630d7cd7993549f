/*
 * Serves the files of a name table over TFTP: one listening thread reads requests on a UDP port,
 * and each accepted request gets a thread that sends the file from a socket of its own. Start
 * binds the port and launches Run, which polls the listening socket and the wake-up descriptor,
 * reaps finished sessions, flushes the refusal log and hands each datagram to OnRequest. OnRequest
 * checks the request and looks the name up in the table, which tableLock_ guards and tableVersion_
 * counts changes of. It then either refuses with an ERROR packet or builds a Session whose thread
 * runs RunSession: an OACK, then DATA blocks, each awaiting its ACK with resends. Stop sets stop_,
 * signals the wake-up descriptor and joins the listener, then every session thread.
 */
#include "tftp/TftpServer.h"

#include "config/Config.h"
#include "hmsg/Trace.h"
#include "tftp/TftpFileIo.h"
#include "tftp/TftpPacket.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

// Used when KELVANE_TFTP_PORT is unset or empty, and by ListenPort also when it is not a valid
// port.
constexpr unsigned short kDefaultPort = 69;
// U-Boot's names are at most 127 bytes; a longer one is not a board's request.
constexpr std::size_t kMaxName = 255;
// Refusals remembered by name; any further name is counted under one key.
constexpr std::size_t kMaxRefusalKeys = 64;
// Repeated refusals are summed up once they have paused this long, or at the latest after
// kSummaryAtLatest; a name refused nothing for kForgetAfter is logged in full again.
constexpr auto kSummaryPause = std::chrono::seconds(2);
constexpr auto kSummaryAtLatest = std::chrono::seconds(30);
constexpr auto kForgetAfter = std::chrono::seconds(60);
constexpr const char* kCheckNames = " 次，请检查板卡请求的文件名和下载方案\r\n";
constexpr const char* kWaitForTransfers = " 次，请等当前传输结束后重试\r\n";

// A name from the network as a trace line shows it: printable and short.
std::string Shown(const std::string& name)
{
    // A 200-byte name shows as its first 64 bytes followed by "...".
    return name.size() <= 64 ? Printable(name) : Printable(name.substr(0, 64)) + "...";
}

bool SamePeer(const sockaddr_in& a, const sockaddr_in& b)
{
    // Both sides hold address and port in network order as received, so they compare without
    // conversion.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Sends an ERROR packet to a requester from a socket of its own (a transfer identifier that
// is not the listening port's).
void SendErrorTo(const sockaddr_in& peer, std::uint16_t code, std::string_view text)
{
    // A fresh socket gets an ephemeral port at sendto and is closed when sock leaves scope;
    // MSG_DONTWAIT keeps a refusal from stalling the listening thread.
    const CUniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.Valid())
        return;
    const std::string packet = MakeError(code, text);
    ::sendto(sock.Get(), packet.data(), packet.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

} // namespace

// One transfer: what the listening thread found for the request, and the thread serving it.
struct CTftpServer::Session {
    // Taken from nextSessionId_ and compared with progressOwner_ to decide which transfer shows
    // progress.
    std::uint64_t id = 0;
    sockaddr_in peer{};
    std::string name;
    std::size_t blockSize = 0;
    // Connected to peer and made non-blocking before the session thread starts.
    CUniqueFd sock;
    // Only one of file and bytes is set, chosen by whether the table entry carries bytes.
    CUniqueFd file;                           // the file read block by block, or
    std::shared_ptr<const std::string> bytes; // the image's bytes already read
    // The byte count of the image, or from fstat of the opened file.
    std::uint64_t size = 0;
    std::thread thread;
    // Set by the session thread as its last step; unless all are reaped, ReapSessions joins the
    // thread only after that.
    std::atomic<bool> done{false};
};

// Refused requests: the first refusal of a name is logged in full, repeats are counted and
// summed up in one line. The listening thread's own.
class CTftpServer::CRefusals {
public:
    explicit CRefusals(CMsg& sink) : sink_(sink) {}

    // Counts one refusal; true when it is the first in a while (the caller logs it).
    // The summary line of repeats is prefix, their count, suffix.
    bool First(const std::string& key, const std::string& prefix, const char* suffix)
    {
        const auto now = Clock::now();
        auto it = counts_.find(key);
        if (it == counts_.end()) {
            if (counts_.size() >= kMaxRefusalKeys) {
                // With kMaxRefusalKeys names tracked, each new key is counted under one shared
                // entry keyed by a lone newline, which no other key equals since each starts with
                // text; try_emplace keeps its count when it exists, and even its first refusal is
                // only counted, never reported as first.
                it = counts_.try_emplace("\n", Count{"其他请求又被拒绝 ", kCheckNames, 0, now, now}).first;
            } else {
                counts_.emplace(key, Count{prefix, suffix, 0, now, now});
                return true;
            }
        }
        Count& c = it->second;
        // pendingSince marks the first repeat not yet summed up, the start of the kSummaryAtLatest
        // limit.
        if (c.pending == 0)
            c.pendingSince = now;
        ++c.pending;
        c.last = now;
        return false;
    }

    // Logs the summaries that are due (all of them when `all`) and forgets quiet names
    // (every name when `forget`).
    void Flush(bool all, bool forget)
    {
        const auto now = Clock::now();
        for (auto it = counts_.begin(); it != counts_.end();) {
            Count& c = it->second;
            // A name refused at 0 s (logged in full), 1 s and 1.5 s has pending 2; a flush at 3.5
            // s or later logs one line with the count 2, and the entry is erased once 60 s have
            // passed since the last refusal.
            if (c.pending > 0 &&
                (all || now - c.last >= kSummaryPause || now - c.pendingSince >= kSummaryAtLatest)) {
                sink_.AppendLog(c.prefix + std::to_string(c.pending) + c.suffix);
                c.pending = 0;
            }
            // An entry with repeats not yet logged is kept, so no count is lost.
            if (c.pending == 0 && (forget || now - c.last >= kForgetAfter))
                it = counts_.erase(it);
            else
                ++it;
        }
    }

private:
    struct Count {
        std::string prefix;
        // Points to one of this file's constant texts, kCheckNames or kWaitForTransfers, so a
        // plain pointer stays valid.
        const char* suffix = "";
        unsigned pending = 0;
        Clock::time_point pendingSince;
        Clock::time_point last;
    };
    CMsg& sink_;
    std::map<std::string, Count> counts_;
};

// recv_ is the listening thread's receive buffer, sized to kTftpServerRecv.
CTftpServer::CTftpServer(CMsg& sink)
    : sink_(sink), refusals_(std::make_unique<CRefusals>(sink)), recv_(kTftpServerRecv)
{
}

CTftpServer::~CTftpServer()
{
    Stop();
}

int CTftpServer::ParsePort(const std::string& text, unsigned short& port)
{
    // At most five digits, so stoul neither overflows nor throws; a value such as 70000 passes
    // here and is rejected below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return 0;
    // 0 is accepted: bind then takes a port the kernel picks, and Start reads it back with
    // getsockname.
    port = static_cast<unsigned short>(value);
    return 1;
}

unsigned short CTftpServer::ListenPort()
{
    const char* text = std::getenv("KELVANE_TFTP_PORT");
    unsigned short port = kDefaultPort;
    // An invalid value quietly yields 69 here; Start is the one that reports it.
    if (text == nullptr || *text == '\0' || !ParsePort(text, port))
        return kDefaultPort;
    return port;
}

unsigned short CTftpServer::BoundPort() const
{
    return boundPort_.load();
}

int CTftpServer::BindDenied() const
{
    return bindDenied_.load();
}

int CTftpServer::PortInvalid() const
{
    return portInvalid_.load();
}

unsigned short CTftpServer::TriedPort() const
{
    return triedPort_.load();
}

int CTftpServer::StartError() const
{
    return startError_.load();
}

void CTftpServer::SetTiming(const Timing& timing)
{
    replyWaitMs_.store(timing.replyWait.count());
    oackResends_.store(timing.oackResends);
    dataResends_.store(timing.dataResends);
}

void CTftpServer::SetReplyWait(std::chrono::milliseconds wait)
{
    replyWaitMs_.store(wait.count());
}

int CTftpServer::SessionCount() const
{
    return sessionCount_.load();
}

int CTftpServer::IsRunning() const
{
    return running_.load() ? 1 : 0;
}

int CTftpServer::AddFile(const std::string& requestName, const std::string& path)
{
    std::lock_guard guard(tableLock_);
    table_.push_back({requestName, path, nullptr});
    tableVersion_.fetch_add(1);
    return 1;
}

int CTftpServer::AddImage(const std::string& requestName, const std::string& path,
                          std::shared_ptr<const std::string> bytes)
{
    std::lock_guard guard(tableLock_);
    table_.push_back({requestName, path, std::move(bytes)});
    tableVersion_.fetch_add(1);
    return 1;
}

void CTftpServer::ClearFiles()
{
    std::lock_guard guard(tableLock_);
    table_.clear();
    tableVersion_.fetch_add(1);
}

std::string CTftpServer::TableNames()
{
    std::lock_guard guard(tableLock_);
    std::vector<std::string> seen;
    std::string names;
    for (const Entry& e : table_) {
        if (std::find(seen.begin(), seen.end(), e.name) != seen.end())
            continue;
        seen.push_back(e.name);
        names += (names.empty() ? "" : "、") + Printable(e.name);
    }
    return names.empty() ? "无" : names;
}

bool CTftpServer::LookUp(const std::string& name, Entry& entry)
{
    std::lock_guard guard(tableLock_);
    for (const Entry& e : table_) {
        if (e.name == name) {
            entry = e;
            return true;
        }
    }
    return false;
}

int CTftpServer::Start()
{
    std::lock_guard guard(control_);
    // A second Start while running changes nothing and reports success.
    if (running_.load())
        return 1;
    stop_.store(0);
    bindDenied_.store(0);
    portInvalid_.store(0);
    startError_.store(0);
    // triedPort_ is the port about to be tried, or 69 when the variable holds no valid port.
    triedPort_.store(ListenPort());
    if (!wake_.Valid()) {
        Trace("can't start socket\n");
        return 0;
    }
    // A signal left by an earlier Stop would make every poll in Run return at once.
    wake_.Drain();
    unsigned short port = kDefaultPort;
    const char* text = std::getenv("KELVANE_TFTP_PORT");
    // An unset or empty variable keeps port 69; only a value that is set but not a port stops the
    // start and sets portInvalid_.
    if (text != nullptr && *text != '\0' && !ParsePort(text, port)) {
        portInvalid_.store(1);
        const std::string value(text);
        sink_.AppendLog("KELVANE_TFTP_PORT 的值“" + Shown(value.substr(0, 32)) +
                        "”不是 0–65535 的端口号，请改正或删除它\r\n");
        Trace("KELVANE_TFTP_PORT is not a port number\n");
        return 0;
    }
    CUniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.Valid()) {
        startError_.store(errno);
        Trace("tfpt socket create failed\n");
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        startError_.store(err);
        Trace("TFTP端口绑定失败\n");
        // EACCES or EPERM means the process may not bind this port, as for ports below 1024
        // without privilege; bindDenied_ tells this apart from other failures, whose errno stays
        // in startError_.
        if (err == EACCES || err == EPERM) {
            bindDenied_.store(1);
            Trace("TFTP: 绑定 UDP 端口 " + std::to_string(port) +
                  " 需要 root 权限或 cap_net_bind_service 能力\n");
        } else {
            Trace(std::string("TFTP: bind: ") + std::strerror(err) + "\n");
        }
        return 0;
    }
    sockaddr_in bound{};
    socklen_t boundLen = sizeof bound;
    // Reads back the port actually bound, which differs from port when 0 was asked for.
    if (::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0)
        boundPort_.store(ntohs(bound.sin_port));
    // listen_ is filled before the thread starts because Run reads its descriptor first; running_
    // turns true only once the thread exists.
    listen_ = std::move(sock);
    listener_ = std::thread(&CTftpServer::Run, this);
    running_.store(true);
    return 1;
}

void CTftpServer::Stop()
{
    std::lock_guard guard(control_);
    // stop_ is set before the signal, so a thread woken by it already sees the request to end.
    stop_.store(1);
    if (wake_.Valid())
        wake_.Signal();
    // Every wait of every thread also watches the wake-up descriptor, so each ends at its
    // next wait.
    if (listener_.joinable())
        listener_.join();
    // sessions_ is touched only by the listening thread, so it is reaped here once that thread has
    // been joined.
    ReapSessions(true);
    // Pending summaries are logged and every name forgotten, so after a restart each first refusal
    // is logged in full.
    refusals_->Flush(true, true);
    // The listening socket is closed only when no thread can poll it.
    listen_.Reset();
    boundPort_.store(0);
    running_.store(false);
}

void CTftpServer::ReapSessions(bool all)
{
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        Session& s = **it;
        if (all || s.done.load()) {
            // Erasing a joinable std::thread would call std::terminate, so it is joined first;
            // without all, only threads that set done are joined, so the join returns promptly.
            if (s.thread.joinable())
                s.thread.join();
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

void CTftpServer::Run()
{
    const int listenFd = listen_.Get();
    std::uint64_t seenVersion = tableVersion_.load();
    while (stop_.load() == 0) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
        // The one-second timeout lets reaping and refusal summaries run even when no datagram
        // arrives.
        const int ready = ::poll(fds, 2, 1000);
        ReapSessions(false);
        // A new table makes every refusal news again.
        const std::uint64_t version = tableVersion_.load();
        // On a table change all pending summaries are logged first, then every name is forgotten.
        refusals_->Flush(version != seenVersion, version != seenVersion);
        seenVersion = version;
        // A wake-up or a timeout leads back to the stop test without reading.
        if (ready <= 0 || stop_.load() != 0 || (fds[0].revents & POLLIN) == 0)
            continue;
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        const ssize_t n = ::recvfrom(listenFd, recv_.data(), recv_.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&peer), &peerLen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            Trace("recvfrom<0\n");
            // The short sleep keeps a lasting receive error from spinning this loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // A truncated or non-IPv4 source address cannot be answered, so the datagram is dropped.
        if (peerLen < sizeof peer || peer.sin_family != AF_INET)
            continue;
        OnRequest(recv_.data(), static_cast<std::size_t>(n), peer);
    }
}

void CTftpServer::OnRequest(const char* request, std::size_t length, const sockaddr_in& peer)
{
    // Datagrams that are no request at all go to the trace only.
    TftpRequest req;
    switch (ParseRequest(request, length, req)) {
    case RequestParse::Short:
        Trace("tftp:request too short\n");
        return;
    case RequestParse::BadOpcode:
        Trace("tftp:request error\n");
        return;
    case RequestParse::NameUnended:
        Trace("tftp:request name not terminated\n");
        return;
    case RequestParse::ModeUnended:
        Trace("tftp:request mode not terminated (" + Shown(req.name) + ")\n");
        return;
    case RequestParse::Ok:
        break;
    }
    // Checked before the table lookup; the name reaches only the trace, shortened by Shown.
    if (req.name.size() > kMaxName) {
        Trace("tftp:request name longer than 255 bytes (" + Shown(req.name) + ")\n");
        return;
    }
    // The same peer asking for the same name while its transfer runs is resending its request; a
    // second session would send the file twice over.
    for (const auto& s : sessions_) {
        if (!s->done.load() && SamePeer(s->peer, peer) && s->name == req.name) {
            Trace("tftp:request repeated during its transfer (" + Shown(req.name) + ")\n");
            return; // the transfer resends its own packets
        }
    }

    const std::size_t blockSize = ServerBlockSize(req.name);
    const std::string shown = Printable(req.name);
    // Called only for an accepted request or for the first refusal of a key, so repeats do not
    // flood the log.
    auto logRequest = [&] {
        if (blockSize == kTftpUbootBlock)
            sink_.AppendLog("u-boot.bin loading...");
        sink_.AppendLog("\r\nfilename:");
        sink_.AppendLog(shown);
        sink_.AppendLog("\r\n");
    };
    const std::string again = "对 " + shown + " 的请求又被拒绝 ";

    // The comparison is exact and case-sensitive; the refusal key holds both name and mode, so
    // each pair is summed up separately.
    if (req.mode != "octet") {
        if (refusals_->First("mode\n" + req.name + "\n" + req.mode, again, kCheckNames)) {
            logRequest();
            sink_.AppendLog("tftp:bad mode\n");
        }
        SendErrorTo(peer, TFTP_ERR_ILLEGAL_OPERATION, "only octet mode is served");
        return;
    }

    // Only the files of the table are served: any other name (download.ini, the MAC
    // register, a path with "..") is answered as a missing file.
    auto session = std::make_unique<Session>();
    Entry entry;
    const bool known = LookUp(req.name, entry);
    // Image entries are served from the bytes in memory; file entries open entry.path after
    // ResolveProgramPath.
    std::string path = known ? entry.path : req.name;
    if (!(known && entry.bytes))
        path = ResolveProgramPath(path);
    bool found = false;
    if (known && entry.bytes) {
        session->bytes = entry.bytes;
        session->size = entry.bytes->size();
        found = true;
    } else if (known) {
        struct stat st {};
        session->file = OpenRegularFile(path, st);
        // st starts zeroed, so size is 0 when the open fails; found alone decides.
        session->size = static_cast<std::uint64_t>(st.st_size);
        found = session->file.Valid();
    } else {
        Trace("tftp: name not in the file table\n");
    }
    if (!found) {
        // A missing file and a name absent from the table share the key "file" plus the name, and
        // both answer FILE_NOT_FOUND.
        if (refusals_->First("file\n" + req.name, again, kCheckNames)) {
            logRequest();
            if (known)
                sink_.AppendLog("文件 " + Printable(path) + " 不存在\r\n");
            else
                sink_.AppendLog("请求的文件 " + shown + " 不在下载方案的文件表中，未提供 (表中: " +
                                TableNames() + ")\r\n");
        }
        Trace("tftp:文件不存在\n");
        SendErrorTo(peer, TFTP_ERR_FILE_NOT_FOUND, "File not found");
        return;
    }
    // Checked after the lookup, so a missing file is still reported as missing when all slots are
    // taken; every busy refusal shares the key "busy", and returning destroys session and closes
    // its file.
    if (sessionCount_.load() >= kMaxSessions) {
        if (refusals_->First("busy", "同时传输已满，请求又被拒绝 ", kWaitForTransfers))
            sink_.AppendLog("TFTP 同时传输已满 " + std::to_string(kMaxSessions) + " 个，已拒绝 " +
                            shown + " 的请求，请等当前传输结束后重试\r\n");
        // Code 0 rather than 1 or 2, the codes the header's comment says end the board's retries.
        SendErrorTo(peer, TFTP_ERR_UNDEFINED, "server busy");
        return;
    }

    logRequest();
    // From here a failure only logs and returns: the session and its open file are released and
    // the requester gets no reply.
    session->sock = CUniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!session->sock.Valid()) {
        sink_.AppendLog("tftp:create socket error\n");
        return;
    }
    // Connecting fixes the peer, so send and recv need no address, datagrams from other sources
    // are not received, and an ICMP port-unreachable surfaces as ECONNREFUSED in RunSession.
    if (::connect(session->sock.Get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        sink_.AppendLog("tftp:connect error\n");
        return;
    }
    const int flags = ::fcntl(session->sock.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(session->sock.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        sink_.AppendLog("设置非阻塞失败");
        return;
    }
    session->id = ++nextSessionId_;
    session->peer = peer;
    session->name = req.name;
    session->blockSize = blockSize;
    // The Session lives on the heap, so the reference the thread captures stays valid after the
    // unique_ptr moves into sessions_.
    Session& s = *session;
    // Raised before the thread starts, so the next request's capacity check already counts this
    // session.
    sessionCount_.fetch_add(1);
    s.thread = std::thread([this, &s] {
        RunSession(s);
        // The count drops before done is set, and done is the thread's last write, so ReapSessions
        // joins only a thread that has finished its work.
        sessionCount_.fetch_sub(1);
        s.done.store(true);
    });
    sessions_.push_back(std::move(session));
}

void CTftpServer::RunSession(Session& s)
{
    const int fd = s.sock.Get();
    // Timing is read once, so SetTiming and SetReplyWait affect only sessions started later.
    const auto wait = std::chrono::milliseconds(replyWaitMs_.load());
    const unsigned oackResends = oackResends_.load();
    const unsigned dataResends = dataResends_.load();
    // A buffer of its own, since recv_ belongs to the listening thread.
    std::vector<char> recv(kTftpServerRecv);

    auto sendError = [fd](std::uint16_t code, std::string_view text) {
        const std::string packet = MakeError(code, text);
        ::send(fd, packet.data(), packet.size(), MSG_DONTWAIT);
    };

    // Awaits the acknowledgement of DATA block `counter`, or of the OACK when counter is 0,
    // sending packet again at each time-out; logs what ends the session when it does not
    // come. A duplicate acknowledgement of the block before is no reply: answering it too
    // would send every later block twice.
    auto awaitAck = [&](const char* packet, std::size_t packetLen, std::uint32_t counter,
                        unsigned resends) -> bool {
        const char* const notAcked = counter == 0 ? "Tftp:Response Opcode != TFTP_ACK\n"
                                                  : "tftp:response.u.ack.block != blockNum\n";
        unsigned sentAgain = 0;
        auto deadline = Clock::now() + wait;
        // Bounded: each pass takes a datagram or waits for the deadline, and there are at
        // most resends + 1 deadlines.
        for (;;) {
            if (stop_.load() != 0)
                return false;
            // A non-blocking read comes first, so an acknowledgement already queued is taken
            // before any wait.
            const ssize_t n = ::recv(fd, recv.data(), recv.size(), MSG_DONTWAIT);
            if (n >= 1) {
                const auto length = static_cast<std::size_t>(n);
                std::uint16_t opcode = 0;
                if (!GetOpcode(recv.data(), length, opcode) || opcode != TFTP_ACK) {
                    sink_.AppendLog("Tftp:Response Opcode != TFTP_ACK\n");
                    // An ERROR from the requester ends the session without an ERROR in reply; any
                    // other packet is answered with ILLEGAL_OPERATION.
                    if (opcode != TFTP_ERROR)
                        sendError(TFTP_ERR_ILLEGAL_OPERATION, "expected an ACK");
                    return false;
                }
                std::uint16_t acked = 0;
                if (!ParseAck(recv.data(), length, acked)) {
                    Trace("tftp:ACK shorter than four bytes\n");
                    sink_.AppendLog(notAcked);
                    sendError(TFTP_ERR_ILLEGAL_OPERATION, "ACK too short");
                    return false;
                }
                // For the OACK any block number is accepted.
                if (counter == 0 || acked == counter)
                    return true;
                // While waiting for ACK 5, a late ACK 4 is skipped and the wait goes on; ACK 7
                // ends the session.
                if (acked == static_cast<std::uint16_t>(counter - 1)) {
                    Trace("tftp: duplicate ACK " + std::to_string(acked) + " ignored\n");
                    continue;
                }
                sink_.AppendLog("tftp:response.u.ack.block != blockNum\n");
                sendError(TFTP_ERR_ILLEGAL_OPERATION, "ACK of another block");
                return false;
            }
            // On a connected UDP socket an ICMP port-unreachable from the requester shows up as
            // ECONNREFUSED.
            if (n < 0 && errno == ECONNREFUSED) {
                // The requester's port is closed: it has gone.
                Trace("tftp: the requester of " + Shown(s.name) + " has gone\n");
                if (counter == 0)
                    return false; // a stray request: nothing was served
                sink_.AppendLog("应答超时\n");
                sink_.AppendLog("Tftp:Recv ACK Error.\n");
                sink_.AppendLog(notAcked);
                return false;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                // With a 1000 ms wait and 2 resends, the packet goes out three times and the
                // session gives up about 3 s after the first send.
                if (sentAgain < resends) {
                    ++sentAgain;
                    Trace("tftp: no ACK " + std::to_string(counter) + " of " + Shown(s.name) +
                          ", sent again\n");
                    if (::send(fd, packet, packetLen, 0) != static_cast<ssize_t>(packetLen))
                        Trace("tftp: resend failed\n");
                    deadline = now + wait;
                    continue;
                }
                sink_.AppendLog("应答超时\n");
                sink_.AppendLog("Tftp:Recv ACK Error.\n");
                sink_.AppendLog(notAcked);
                sendError(TFTP_ERR_UNDEFINED, "timed out waiting for an ACK");
                return false;
            }
            // Rounded up, so 0.4 ms left becomes a 1 ms poll rather than a 0 ms one that would
            // spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            // wake_ is polled too, so Stop cuts the wait short and the stop_ test at the top ends
            // the loop.
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(left));
        }
    };

    const std::size_t blockSize = s.blockSize;
    char oack[kTftpOackSize];
    MakeOack(oack, blockSize);
    // The OACK is sent whatever options the request carried; a failed send is only logged, and
    // awaitAck resends it on time-out.
    if (::send(fd, oack, sizeof oack, 0) != static_cast<ssize_t>(sizeof oack))
        sink_.AppendLog("tftp:data send error\n");
    if (!awaitAck(oack, sizeof oack, 0, oackResends))
        return;
    // The latest transfer that is under way feeds the progress pane.
    progressOwner_.store(s.id);

    // A 10000-byte file with 8192-byte blocks gives 2 blocks and a progress total of 16384; the
    // total is capped to fit 32 bits.
    const std::uint64_t blocks = s.size / blockSize + (s.size % blockSize != 0 ? 1 : 0);
    const std::uint64_t total64 = blocks * blockSize;
    const auto total = static_cast<std::uint32_t>(total64 > UINT32_MAX ? UINT32_MAX : total64);

    std::uint64_t offset = 0;
    // For an image, offset walks the bytes, and once it reaches size every call returns 0.
    auto readBlock = [&](char* into) -> ssize_t {
        if (!s.bytes)
            return ReadBlock(s.file.Get(), into, blockSize);
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, s.size - offset));
        if (k > 0)
            std::memcpy(into, s.bytes->data() + offset, k);
        offset += k;
        return static_cast<ssize_t>(k);
    };

    // The block to send next is read ahead into the other buffer while the requester
    // acknowledges the one in flight.
    std::vector<char> data[2] = {std::vector<char>(4 + blockSize), std::vector<char>(4 + blockSize)};
    int current = 0;
    // A 0-byte file reads 0 here, so block 1 goes out empty and is the last.
    ssize_t k = readBlock(data[current].data() + 4);
    std::uint32_t counter = 0;
    for (;;) {
        // A read-ahead error is reported only after the previous block was acknowledged.
        if (k < 0) {
            sink_.AppendLog("tftp:读取文件失败，请检查文件后重试\r\n");
            sendError(TFTP_ERR_UNDEFINED, "read error");
            return;
        }
        ++counter;
        std::size_t packetLen = 0;
        char* packet = data[current].data();
        // The payload already sits at packet + 4, so MakeData writes only the header.
        MakeData(packet, packetLen, static_cast<std::uint16_t>(counter), packet + 4,
                 static_cast<std::size_t>(k));
        if (::send(fd, packet, packetLen, 0) != static_cast<ssize_t>(packetLen))
            sink_.AppendLog("Tftp:Data Send Error\n");
        // A block shorter than blockSize ends the transfer; for a file of exactly 8192 bytes the
        // read-ahead returns 0, so block 2 goes out empty to mark the end.
        const bool last = static_cast<std::size_t>(k) != blockSize;
        ssize_t next = 0;
        // The next block goes into the other buffer, so packet stays intact for the resends inside
        // awaitAck.
        if (!last)
            next = readBlock(data[1 - current].data() + 4);

        if (!awaitAck(packet, packetLen, counter, dataResends))
            return;
        // A newer session that gets past its OACK takes progressOwner_, and this one stops
        // updating the pane.
        if (progressOwner_.load() == s.id)
            sink_.ShowProgress(static_cast<std::uint32_t>(blockSize) * counter, total);
        if (last)
            break;
        k = next;
        current = 1 - current;
    }
    if (blockSize == kTftpUbootBlock)
        sink_.AppendLog("\r\nu-boot.bin loading Ok\r\n");
}
