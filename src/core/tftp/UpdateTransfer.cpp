/*
 * Pushes a program file to an RTU as a TFTP write request on a worker thread of its own. Start
 * gives the thread its own copies of the target and file text and launches Run. Run records the
 * job, calls Transfer and hands the result and message to Finish, which wakes WaitFor. Transfer
 * checks the input, resolves host and port, opens the file, sends the WRQ and then one DATA block
 * per acknowledgement, each awaited by awaitAck with bounded resends. Cancel sets stop_ and
 * signals wake_, so a waiting poll returns at once, then joins the thread.
 */
#include "tftp/UpdateTransfer.h"

#include "hmsg/Trace.h"
#include "records/JobRecorder.h"
#include "tftp/TftpFileIo.h"
#include "tftp/TftpPacket.h"
#include "config/UniqueFd.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// Looks the host up: a dotted IPv4 address, else the first IPv4 address of the name.
bool ResolveHost(const std::string& host, in_addr& addr)
{
    // A dotted address needs no lookup; only names go to getaddrinfo, and an empty host is refused
    // before that call.
    if (::inet_pton(AF_INET, host.c_str(), &addr) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        return false;
    // The hints limit the list to AF_INET, so the first entry's address is a sockaddr_in; the list
    // is freed once that address has been copied out.
    addr = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
    ::freeaddrinfo(list);
    return true;
}

enum class AckWait { Acked, Failed };

} // namespace

CUpdateTransfer::CUpdateTransfer() = default;

void CUpdateTransfer::SetTiming(const Timing& timing)
{
    resendAfterMs_.store(timing.resendAfter.count());
    resends_.store(timing.resends);
    longWaitMs_.store(timing.longWait.count());
}

unsigned CUpdateTransfer::Sends(const Timing& timing, bool longWait)
{
    // A short wait is one send plus the resends: with the defaults, 5 + 1 = 6. A long wait rounds
    // longWait up to whole resendAfter periods: (50000 + 4999) / 5000 = 10 sends. Holding
    // resendAfter to at least 1 ms avoids a division by zero, and at least one send is always
    // counted.
    if (!longWait)
        return timing.resends + 1;
    const auto each = std::max<long long>(1, timing.resendAfter.count());
    return static_cast<unsigned>(std::max<long long>(1, (timing.longWait.count() + each - 1) / each));
}

std::chrono::milliseconds CUpdateTransfer::Patience(const Timing& timing, bool longWait)
{
    // With the defaults, 6 × 5 s = 30 s for a middle block and 10 × 5 s = 50 s for the WRQ and the
    // last block.
    return timing.resendAfter * Sends(timing, longWait);
}

CUpdateTransfer::~CUpdateTransfer()
{
    Cancel();
}

std::string CUpdateTransfer::SentName(const std::string& fileText)
{
    // Both separators count, so "bin\\sam_rtu.bin" and "bin/sam_rtu.bin" both send "sam_rtu.bin";
    // text without a separator is sent whole.
    const std::size_t sep = fileText.find_last_of("\\/");
    return sep == std::string::npos ? fileText : fileText.substr(sep + 1);
}

int CUpdateTransfer::SplitTarget(const std::string& target, std::string& host,
                                 unsigned short& port)
{
    port = kDefaultPort;
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) {
        host = target;
        return 1;
    }
    host = target.substr(0, colon);
    const std::string digits = target.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const unsigned long value = std::stoul(digits);
    if (value < 1 || value > 65535)
        return 0;
    port = static_cast<unsigned short>(value);
    return 1;
}

int CUpdateTransfer::Start()
{
    std::lock_guard guard(control_);
    // A running transfer refuses a second start; a finished one's thread is joined here before its
    // handle is reused.
    if (running_.load())
        return 0;
    if (thread_.joinable())
        thread_.join();
    stop_.store(0);
    // Without this drain, a Signal left by an earlier Cancel would make the new transfer's first
    // poll return at once.
    if (wake_.Valid())
        wake_.Drain();
    {
        std::lock_guard result(resultLock_);
        result_ = -1;
        message_.clear();
        running_.store(true);
    }
    // Run takes its strings by value, so editing the target or file text during a transfer affects
    // only the next transfer.
    thread_ = std::thread(&CUpdateTransfer::Run, this, target_.Get(), fileText_.Get());
    return 1;
}

bool CUpdateTransfer::WaitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(resultLock_);
    // Finish clears running_ and notifies under this same lock, so the end cannot slip in between
    // the predicate check and the wait.
    return doneCv_.wait_for(lock, timeout, [this] { return !running_.load(); });
}

void CUpdateTransfer::Cancel()
{
    std::lock_guard guard(control_);
    // stop_ stays set until the next Start. The signal ends a poll inside awaitAck at once, rather
    // than at its deadline.
    stop_.store(1);
    if (wake_.Valid())
        wake_.Signal();
    if (thread_.joinable())
        thread_.join();
}

int CUpdateTransfer::Result() const
{
    std::lock_guard guard(resultLock_);
    return result_;
}

std::string CUpdateTransfer::Message() const
{
    std::lock_guard guard(resultLock_);
    return message_;
}

void CUpdateTransfer::Finish(int result, std::string message)
{
    std::lock_guard guard(resultLock_);
    result_ = result;
    message_ = std::move(message);
    // running_ drops only after result_ and message_ are in place, so a caller that sees the
    // transfer has ended also reads its outcome.
    running_.store(false);
    doneCv_.notify_all();
}

void CUpdateTransfer::Run(std::string target, std::string fileText)
{
    CJobRecorder record;
    record.Begin(CJobRecord::kUpdate);
    record.Row().rtuAddress = target;
    record.File(SentName(fileText), ResolveProgramPath(fileText));
    std::string message;
    const int result = Transfer(target, fileText, message);
    if (result != 1)
        record.Line(message);
    // A failure while stop_ is set is recorded as stopped, not as failed.
    const std::string recordProblem = record.Finish(
        result == 1 ? CJobRecord::kSucceeded : stop_.load() != 0 ? CJobRecord::kStopped : CJobRecord::kFailed);
    // The update has no log of its own: the operator reads the problem under its message.
    if (!recordProblem.empty())
        message += "\n" + recordProblem.substr(0, recordProblem.find('\r'));
    Finish(result, std::move(message));
}

int CUpdateTransfer::Transfer(const std::string& target, const std::string& fileText,
                              std::string& message)
{
    if (target.size() > kMaxTarget) {
        message = "RTU 地址过长（最多 127 个字符），请检查后重试";
        return 0;
    }
    if (fileText.size() > kMaxFileText) {
        message = "文件名过长（最多 255 个字符），请选择路径较短的文件";
        return 0;
    }
    if (!wake_.Valid()) {
        message = "WSAStartup failed!";
        return 0;
    }
    CUniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.Valid()) {
        message = "socket() failed!";
        return 0;
    }
    std::string host;
    unsigned short port = kDefaultPort;
    if (!SplitTarget(target, host, port)) {
        message = "端口号无效，请输入 IP 地址或 IP 地址:端口（1-65535）";
        return 0;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (!ResolveHost(host, to.sin_addr)) {
        message = "gethostbyname() failed!";
        return 0;
    }

    const std::string name = SentName(fileText);
    const std::string path = ResolveProgramPath(fileText);
    // Progress is reset only once the target has been accepted, so a transfer refused earlier
    // leaves the previous value showing.
    progress_.store(0);

    struct stat st {};
    const CUniqueFd file = OpenRegularFile(path, st);
    if (!file.Valid()) {
        message = "Cannot open file";
        return 0;
    }
    // The progress denominator counts full blocks: a 5120-byte file has 10. A file shorter than
    // one block has 0, and then only the final store shows 100.
    const std::uint64_t wholeBlocks = static_cast<std::uint64_t>(st.st_size) / kTftpClientBlock;

    char sendBuf[kTftpClientBuffer];
    char recvBuf[kTftpClientBuffer];
    std::size_t length = 0;
    char wrq[kTftpClientBuffer];
    std::size_t wrqLength = 0;
    if (!MakeWRQ(wrq, sizeof wrq, wrqLength, name.data(), name.size(), 2)) {
        message = "Cannot make WRQ packet!";
        return 0;
    }
    if (::sendto(sock.Get(), wrq, wrqLength, 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(wrqLength)) {
        message = "sendto(WRQ) failed!";
        return 0;
    }

    // The RTU answers from a port of its own; the first reply from the RTU's address fixes
    // it, and datagrams from anywhere else are not taken as replies.
    sockaddr_in peer{};
    bool peerKnown = false;

    Timing timing;
    // The timing is read once here, so a SetTiming call during a transfer takes effect with the
    // next one.
    timing.resendAfter = std::chrono::milliseconds(resendAfterMs_.load());
    timing.resends = resends_.load();
    timing.longWait = std::chrono::milliseconds(longWaitMs_.load());

    auto sendError = [&](std::uint16_t code, std::string_view text, const sockaddr_in& dest) {
        const std::string packet = MakeError(code, text);
        ::sendto(sock.Get(), packet.data(), packet.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    };
    // Ends the transfer with message; the RTU is told by an ERROR packet once it has answered.
    auto giveUp = [&](std::string text, std::uint16_t code, std::string_view reason) {
        message = std::move(text);
        // Until the RTU has replied its transfer port is unknown, so no ERROR packet is sent.
        if (peerKnown)
            sendError(code, reason, peer);
        return AckWait::Failed;
    };

    // Awaits the acknowledgement of block `expected`, sending the packet again at each
    // time-out, at most `sends` times in all. Acknowledgements of other blocks are ignored
    // (answering a duplicate would send every later block twice); any other reply ends the
    // transfer.
    auto awaitAck = [&](std::uint16_t expected, const char* packet, std::size_t packetLen,
                        unsigned sends) -> AckWait {
        const auto wait = timing.resendAfter;
        // The caller has already sent the packet once, so the count starts at 1. With 6 sends and
        // 5 s waits, the sixth deadline, at 30 s, gives up.
        unsigned sent = 1;
        auto deadline = std::chrono::steady_clock::now() + wait;
        // Bounded: each pass takes a datagram or waits for the deadline; at most `sends`
        // deadlines.
        for (;;) {
            if (stop_.load() != 0)
                return giveUp("更新已取消", TFTP_ERR_UNDEFINED, "update cancelled");
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                if (sent >= sends)
                    return giveUp("等待 RTU 应答超时，请检查网络连接和 RTU 后重试",
                                  TFTP_ERR_UNDEFINED, "timed out waiting for an ACK");
                ++sent;
                Trace("update: no ACK " + std::to_string(expected) + ", sent again\n");
                // Until the RTU has answered, resends go to the address and port the request was
                // sent to.
                const sockaddr_in& dest = peerKnown ? peer : to;
                ::sendto(sock.Get(), packet, packetLen, 0, reinterpret_cast<const sockaddr*>(&dest),
                         sizeof dest);
                deadline = now + wait;
                continue;
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd fds[2] = {{sock.Get(), POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
            // A wake-up alone, a time-out or a poll error loops back to the stop check and the
            // deadline check.
            if (::poll(fds, 2, static_cast<int>(left)) <= 0 || (fds[0].revents & POLLIN) == 0)
                continue;
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(sock.Get(), recvBuf, sizeof recvBuf, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                // These errors count as no datagram, and the wait goes on until the deadline.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                    errno == ECONNREFUSED)
                    continue;
                message = "recvfrom() failed!";
                return AckWait::Failed;
            }
            const auto len = static_cast<std::size_t>(n);
            std::uint16_t block = 0;
            if (from.sin_family != AF_INET || from.sin_addr.s_addr != to.sin_addr.s_addr) {
                Trace("update: datagram from a stranger ignored\n");
                continue;
            }
            if (peerKnown && from.sin_port != peer.sin_port) {
                // Another transfer of the RTU, such as one started by a WRQ sent again: it
                // is told to end, and this one goes on.
                Trace("update: datagram from another port of the RTU ignored\n");
                if (ParseAck(recvBuf, len, block))
                    sendError(TFTP_ERR_UNKNOWN_TID, "Unknown transfer ID", from);
                continue;
            }
            // The first reply from the RTU's address fixes the transfer port for every later send
            // and check.
            if (!peerKnown) {
                peer = from;
                peerKnown = true;
            }
            if (ParseAck(recvBuf, len, block)) {
                if (block == expected)
                    return AckWait::Acked;
                continue; // an old acknowledgement
            }
            std::uint16_t code = 0;
            std::string text;
            // The RTU has already ended the transfer with its own ERROR, so none is sent back.
            if (ParseError(recvBuf, len, code, text)) {
                message = "RTU 拒绝了更新（TFTP 错误 " + std::to_string(code) + "：" +
                          Printable(text) + "），请检查 RTU 后重试";
                return AckWait::Failed;
            }
            std::uint16_t opcode = 0;
            GetOpcode(recvBuf, len, opcode);
            return giveUp("RTU 的应答不是 ACK（操作码 " + std::to_string(opcode) +
                              "），更新中止，请重试",
                          TFTP_ERR_ILLEGAL_OPERATION, "expected an ACK");
        }
    };

    const unsigned shortSends = Sends(timing, false);
    const unsigned longSends = Sends(timing, true);
    // ACK 0 answers the WRQ. It may come late while the RTU erases its flash, hence the long send
    // count. Once it is Acked, peer is known, so the DATA blocks below go to the RTU's transfer
    // port.
    if (awaitAck(0, wrq, wrqLength, longSends) != AckWait::Acked)
        return 0;
    std::uint16_t counter = 0;
    std::uint64_t sent = 0;
    for (;;) {
        // The payload is read straight in behind the 4-byte DATA header, which MakeData then fills
        // in place.
        const ssize_t k = ReadBlock(file.Get(), sendBuf + 4, kTftpClientBlock);
        if (k < 0) {
            giveUp("读取文件失败，请检查文件后重试", TFTP_ERR_UNDEFINED, "read error");
            return 0;
        }
        ++counter;
        ++sent;
        MakeData(sendBuf, length, counter, sendBuf + 4, static_cast<std::size_t>(k));
        // A short block ends the file. A 1024-byte file sends two full blocks and then an empty
        // third one; an empty file sends a single empty block.
        const bool last = static_cast<std::size_t>(k) < kTftpClientBlock;
        // Progress updates on every tenth full block. With 2000 whole blocks, block 10 shows 0 %
        // and block 20 shows 1 %, capped at 100.
        if (!last && sent % 10 == 0 && wholeBlocks > 0) {
            const std::uint64_t p = sent * 100 / wholeBlocks;
            progress_.store(static_cast<int>(p > 100 ? 100 : p));
        }
        if (::sendto(sock.Get(), sendBuf, length, 0, reinterpret_cast<const sockaddr*>(&peer),
                     sizeof peer) != static_cast<ssize_t>(length)) {
            message = "sendto(DATA) failed!";
            return 0;
        }
        // The last block counts only once the RTU has acknowledged it.
        if (awaitAck(counter, sendBuf, length, last ? longSends : shortSends) != AckWait::Acked)
            return 0;
        if (last)
            break;
    }
    // This is reached only after the last block has been acknowledged.
    progress_.store(100);
    message = kSuccess;
    return 1;
}
