#include "tftp/TftpServer.h"

#include "config/Config.h"
#include "hmsg/Trace.h"
#include "tftp/TftpFileIo.h"
#include "tftp/TftpPacket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

constexpr unsigned short kDefaultPort = 69;

} // namespace

CTftpServer::CTftpServer(CMsg& sink)
    : sink_(sink), recv_(kTftpServerRecv), data_{std::vector<char>(4 + kTftpServerBlock),
                                                  std::vector<char>(4 + kTftpServerBlock)}
{
}

CTftpServer::~CTftpServer()
{
    Stop();
}

unsigned short CTftpServer::ListenPort()
{
    const char* text = std::getenv("KELVANE_TFTP_PORT");
    if (text == nullptr || *text == '\0')
        return kDefaultPort;
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || port < 0 || port > 65535) {
        Trace("KELVANE_TFTP_PORT is not a port number; using 69\n");
        return kDefaultPort;
    }
    return static_cast<unsigned short>(port);
}

unsigned short CTftpServer::BoundPort() const
{
    return boundPort_.load();
}

int CTftpServer::BindDenied() const
{
    return bindDenied_.load();
}

void CTftpServer::SetReplyWait(std::chrono::milliseconds wait)
{
    replyWaitMs_.store(wait.count());
}

int CTftpServer::IsRunning() const
{
    return running_.load() ? 1 : 0;
}

int CTftpServer::AddFile(const std::string& requestName, const std::string& path)
{
    std::lock_guard guard(tableLock_);
    names_.push_back(requestName);
    paths_.push_back(path);
    return 1;
}

void CTftpServer::ClearFiles()
{
    std::lock_guard guard(tableLock_);
    names_.clear();
    paths_.clear();
}

bool CTftpServer::LookUp(const std::string& name, std::string& path)
{
    std::lock_guard guard(tableLock_);
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) {
            path = paths_[i];
            return true;
        }
    }
    return false;
}

int CTftpServer::Start()
{
    std::lock_guard guard(control_);
    if (running_.load())
        return 1;
    stop_.store(0);
    bindDenied_.store(0);
    if (!wake_.Valid()) {
        Trace("can't start socket\n");
        return 0;
    }
    wake_.Drain();
    CUniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.Valid()) {
        Trace("tfpt socket create failed\n");
        return 0;
    }
    const unsigned short port = ListenPort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        Trace("TFTP端口绑定失败\n");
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
    if (::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0)
        boundPort_.store(ntohs(bound.sin_port));
    listen_ = std::move(sock);
    {
        std::lock_guard doneGuard(doneLock_);
        done_ = false;
    }
    worker_ = std::thread(&CTftpServer::Run, this);
    running_.store(true);
    return 1;
}

void CTftpServer::Stop()
{
    std::lock_guard guard(control_);
    stop_.store(1);
    if (wake_.Valid())
        wake_.Signal();
    if (worker_.joinable()) {
        // Every wait of the worker also watches the wake-up descriptor, so it ends at its
        // next wait; the bound only reports a worker stuck in a file read.
        std::unique_lock lock(doneLock_);
        if (!doneCv_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return done_; }))
            Trace("tftp: worker did not end within 1000 ms\n");
        lock.unlock();
        worker_.join();
    }
    listen_.Reset();
    boundPort_.store(0);
    running_.store(false);
}

void CTftpServer::SignalDone()
{
    std::lock_guard guard(doneLock_);
    done_ = true;
    doneCv_.notify_all();
}

void CTftpServer::Run()
{
    const int listenFd = listen_.Get();
    while (stop_.load() == 0) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, 1000);
        if (ready <= 0 || stop_.load() != 0)
            continue;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        const ssize_t n = ::recvfrom(listenFd, recv_.data(), recv_.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&peer), &peerLen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            Trace("recvfrom<0\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (peerLen < sizeof peer || peer.sin_family != AF_INET)
            continue;
        Serve(recv_.data(), static_cast<std::size_t>(n), peer);
    }
    SignalDone();
}

CTftpServer::Wait CTftpServer::AwaitReply(int fd, std::size_t& length)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(replyWaitMs_.load());
    // Bounded in time by the deadline; each pass either takes a datagram or waits.
    for (;;) {
        if (stop_.load() != 0)
            return Wait::Stopped;
        const ssize_t n = ::recv(fd, recv_.data(), recv_.size(), MSG_DONTWAIT);
        if (n >= 1) {
            length = static_cast<std::size_t>(n);
            return Wait::Reply;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Wait::TimedOut;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
            errno != ECONNREFUSED)
            Trace("tftp: recv: " + std::string(std::strerror(errno)) + "\n");
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(left));
    }
}

bool CTftpServer::AwaitAck(int fd, std::uint32_t counter)
{
    // The line that ends the session when the awaited acknowledgement does not come whole:
    // the OACK's acknowledgement is checked for its opcode, a DATA block's also for its number.
    const char* const notAcked = counter == 0 ? "Tftp:Response Opcode != TFTP_ACK\n"
                                              : "tftp:response.u.ack.block != blockNum\n";
    std::size_t length = 0;
    const Wait w = AwaitReply(fd, length);
    if (w == Wait::Stopped)
        return false;
    if (w == Wait::TimedOut) {
        sink_.AppendLog("应答超时\n");
        sink_.AppendLog("Tftp:Recv ACK Error.\n");
        sink_.AppendLog(notAcked);
        return false;
    }
    std::uint16_t opcode = 0;
    if (!GetOpcode(recv_.data(), length, opcode) || opcode != TFTP_ACK) {
        sink_.AppendLog("Tftp:Response Opcode != TFTP_ACK\n");
        return false;
    }
    std::uint16_t acked = 0;
    if (!ParseAck(recv_.data(), length, acked)) {
        Trace("tftp:ACK shorter than four bytes\n");
        sink_.AppendLog(notAcked);
        return false;
    }
    if (counter != 0 && acked != counter) {
        sink_.AppendLog("tftp:response.u.ack.block != blockNum\n");
        return false;
    }
    return true;
}

void CTftpServer::Serve(const char* request, std::size_t length, const sockaddr_in& peer)
{
    TftpRequest req;
    const RequestParse parsed = ParseRequest(request, length, req);
    if (parsed == RequestParse::Short) {
        Trace("tftp:request too short\n");
        return;
    }
    if (parsed == RequestParse::BadOpcode) {
        Trace("tftp:request error\n");
        return;
    }
    if (parsed == RequestParse::NameUnended) {
        Trace("tftp:request name not terminated\n");
        return;
    }
    const std::size_t blockSize = ServerBlockSize(req.name);
    const bool uboot = blockSize == kTftpUbootBlock;
    if (uboot)
        sink_.AppendLog("u-boot.bin loading...");
    sink_.AppendLog("\r\nfilename:");
    sink_.AppendLog(Printable(req.name));
    sink_.AppendLog("\r\n");
    if (parsed == RequestParse::ModeUnended) {
        Trace("tftp:request mode not terminated\n");
        return;
    }
    if (req.mode != "octet") {
        sink_.AppendLog("tftp:bad mode\n");
        return;
    }

    CUniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.Valid()) {
        sink_.AppendLog("tftp:create socket error\n");
        return;
    }
    if (::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        sink_.AppendLog("tftp:connect error\n");
        return;
    }

    // Only the files of the table are served: any other name (download.ini, the MAC
    // register, a path with "..") is answered as a missing file.
    std::string path;
    const bool known = LookUp(req.name, path);
    path = ResolveProgramPath(known ? path : req.name);
    CUniqueFd file;
    struct stat st {};
    if (known) {
        file = OpenRegularFile(path, st);
    } else {
        Trace("tftp: name not in the file table\n");
    }
    if (!file.Valid()) {
        sink_.AppendLog("文件 " + Printable(path) + " 不存在\r\n");
        Trace("tftp:文件不存在\n");
        return;
    }

    const int flags = ::fcntl(sock.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        sink_.AppendLog("设置非阻塞失败");
        return;
    }

    char oack[kTftpOackSize];
    MakeOack(oack, blockSize);
    if (::send(sock.Get(), oack, sizeof oack, 0) != static_cast<ssize_t>(sizeof oack))
        sink_.AppendLog("tftp:data send error\n");

    if (!AwaitAck(sock.Get(), 0))
        return;

    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t blocks = size / blockSize + (size % blockSize != 0 ? 1 : 0);
    const std::uint64_t total64 = blocks * blockSize;
    const auto total = static_cast<std::uint32_t>(total64 > UINT32_MAX ? UINT32_MAX : total64);

    // The block to send next is read ahead into the other buffer while the requester
    // acknowledges the one in flight.
    int current = 0;
    ssize_t k = ReadBlock(file.Get(), data_[current].data() + 4, blockSize);
    std::uint32_t counter = 0;
    for (;;) {
        if (k < 0) {
            sink_.AppendLog("tftp:读取文件失败，请检查文件后重试\r\n");
            return;
        }
        ++counter;
        std::size_t packetLen = 0;
        char* packet = data_[current].data();
        MakeData(packet, packetLen, static_cast<std::uint16_t>(counter), packet + 4,
                 static_cast<std::size_t>(k));
        if (::send(sock.Get(), packet, packetLen, 0) != static_cast<ssize_t>(packetLen))
            sink_.AppendLog("Tftp:Data Send Error\n");
        const bool last = static_cast<std::size_t>(k) != blockSize;
        ssize_t next = 0;
        if (!last)
            next = ReadBlock(file.Get(), data_[1 - current].data() + 4, blockSize);

        if (!AwaitAck(sock.Get(), counter))
            return;
        sink_.ShowProgress(static_cast<std::uint32_t>(blockSize) * counter, total);
        if (last)
            break;
        k = next;
        current = 1 - current;
    }
    if (uboot)
        sink_.AppendLog("\r\nu-boot.bin loading Ok\r\n");
}
