/*
 * Runs a read-only TFTP server for tests on a loopback UDP port the kernel picks, using one
 * background thread. Loop waits for read requests in 50 ms slices, so the destructor's stop flag
 * ends it, and records each request's fields under the mutex. It then calls Serve, which answers
 * from a new socket connected to the requester with an optional OACK and then numbered DATA
 * blocks, each waiting for its ACK. After the final ACK, Serve bumps the completed count and wakes
 * WaitCompleted. Transfers run one at a time because Serve runs on the loop's thread.
 */
#include "LoopbackTftpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

// TFTP fields are 16-bit big-endian: 0x0104 goes out as 01 then 04.
void Put16(std::string& out, unsigned v)
{
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

unsigned Get16(const char* p)
{
    return (static_cast<unsigned>(static_cast<unsigned char>(p[0])) << 8) | static_cast<unsigned char>(p[1]);
}

void SetReceiveTimeout(int fd, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

LoopbackTftpServer::LoopbackTftpServer(std::map<std::string, std::string> files, Settings settings)
    : files_(std::move(files)), settings_(settings)
{
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // The short timeout makes recvfrom return often enough for Loop to see stop_ soon after the
    // destructor sets it.
    SetReceiveTimeout(socket_, 50);
    thread_ = std::thread([this] { Loop(); });
}

LoopbackTftpServer::~LoopbackTftpServer()
{
    stop_ = true;
    thread_.join();
    ::close(socket_);
}

std::vector<std::vector<std::string>> LoopbackTftpServer::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackTftpServer::Loop()
{
    char buffer[1024];
    while (!stop_) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        // A timeout returns -1 and falls under n < 4; only opcode 1, a read request, is handled.
        if (n < 4 || Get16(buffer) != 1) {
            continue;
        }
        std::vector<std::string> fields;
        std::string field;
        // Fields end at each zero byte; text after the last zero is dropped.
        for (ssize_t i = 2; i < n; ++i) {
            if (buffer[i] == '\0') {
                fields.push_back(field);
                field.clear();
            } else {
                field.push_back(buffer[i]);
            }
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(fields);
        }
        // A request with no terminated field is recorded but gets no answer.
        if (!fields.empty()) {
            Serve(fields, &peer, peerLength);
        }
    }
}

void LoopbackTftpServer::Serve(const std::vector<std::string>& fields, const void* peer, unsigned peerLength)
{
    // A fresh socket per transfer gives each transfer its own port, and connect limits send and
    // recv to the requester.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::connect(s, static_cast<const sockaddr*>(peer), peerLength);
    SetReceiveTimeout(s, 2000);
    // awaitAck tries up to three receives of 2 s each. A stray packet uses up an attempt, and data
    // is never resent.
    auto awaitAck = [&](unsigned block) {
        char reply[64];
        for (int attempt = 0; attempt < 3; ++attempt) {
            const ssize_t n = ::recv(s, reply, sizeof reply, 0);
            if (n >= 4 && Get16(reply) == 4 && Get16(reply + 2) == block) {
                return true;
            }
        }
        return false;
    };
    const auto it = files_.find(fields[0]);
    if (it == files_.end()) {
        std::string error;
        Put16(error, 5);
        Put16(error, 1);
        error += "File not found";
        error.push_back('\0');
        ::send(s, error.data(), error.size(), 0);
        ::close(s);
        return;
    }
    std::size_t blockSize = 512;
    bool ok = true;
    // The OACK grants timeout 5 and the set block size whatever the request asked for, and the
    // client must ACK block 0 before DATA 1.
    if (settings_.grantBlockSize != 0) {
        blockSize = settings_.grantBlockSize;
        std::string oack;
        Put16(oack, 6);
        for (const std::string& text : {std::string("timeout"), std::string("5"), std::string("blksize"),
                                        std::to_string(blockSize)}) {
            oack += text;
            oack.push_back('\0');
        }
        ::send(s, oack.data(), oack.size(), 0);
        ok = awaitAck(0);
    }
    const std::string& data = it->second;
    // A block shorter than blockSize ends the transfer, so a file whose size is an exact multiple
    // gets an empty last block; 0x2100 bytes at 8192 go out as 8192 then 256. Block numbers wrap
    // at 16 bits.
    for (unsigned block = 1; ok; ++block) {
        const std::size_t offset = (block - 1) * blockSize;
        const std::size_t n = std::min(blockSize, data.size() - std::min(offset, data.size()));
        std::string packet;
        Put16(packet, 3);
        Put16(packet, block & 0xFFFF);
        packet.append(data, std::min(offset, data.size()), n);
        ::send(s, packet.data(), packet.size(), 0);
        ok = awaitAck(block & 0xFFFF);
        if (ok && n < blockSize) {
            {
                std::lock_guard lock(mutex_);
                ++completed_;
            }
            completedChanged_.notify_all();
            break;
        }
    }
    ::close(s);
}

bool LoopbackTftpServer::WaitCompleted(int count, int timeoutMs)
{
    std::unique_lock lock(mutex_);
    // Returns true once completed_ reaches count, and false if the time runs out first.
    return completedChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return completed_.load() >= count; });
}
