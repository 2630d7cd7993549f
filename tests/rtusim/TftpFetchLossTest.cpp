// The simulated board's TFTP client on loss, against a scripted server on loopback: it sends
// its last packet again after each time-out (a bounded number of times), ignores a DATA
// block that comes again, and stops at once on ERROR 1 or 2, as U-Boot's client does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "TftpFetch.h"
#include "UniqueFd.h"

using namespace std::string_literals;

namespace {

std::string Be16(std::uint16_t v)
{
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

std::uint16_t Get16(const std::string& p, std::size_t at)
{
    return static_cast<std::uint16_t>((static_cast<unsigned char>(p[at]) << 8) |
                                      static_cast<unsigned char>(p[at + 1]));
}

// The server's end: a socket on 127.0.0.1 that answers the client's port.
class ScriptedServer {
public:
    ScriptedServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    std::uint16_t Port() const { return port_; }
    // One datagram within 10 s; false when none came.
    bool Receive(std::string& packet)
    {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            return false;
        }
        char buffer[2048];
        socklen_t len = sizeof client_;
        const ssize_t n = ::recvfrom(fd_.Get(), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&client_), &len);
        packet.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        return n > 0;
    }
    void Reply(const std::string& packet)
    {
        ::sendto(fd_.Get(), packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
    }

private:
    rtusim::UniqueFd fd_;
    std::uint16_t port_ = 0;
    sockaddr_in client_{};
};

// Runs a fetch of "zImage" on a thread of its own; the received bytes are gathered.
class Fetch {
public:
    Fetch(std::uint16_t port, unsigned timeoutMs, unsigned retries)
        : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        rtusim::TftpRequest request;
        request.server = "127.0.0.1";
        request.port = port;
        request.file = "zImage";
        request.timeoutMs = timeoutMs;
        request.retries = retries;
        result_ = std::async(std::launch::async, [this, request] {
            rtusim::TftpFetch fetch(wake_.Get());
            return fetch.Run(
                request,
                [this](std::uint64_t offset, std::span<const std::uint8_t> data) {
                    bytes_.resize(offset);
                    bytes_.append(reinterpret_cast<const char*>(data.data()), data.size());
                    return true;
                },
                nullptr);
        });
    }
    rtusim::TftpOutcome Outcome()
    {
        if (result_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
        }
        return result_.get();
    }
    const std::string& Bytes() const { return bytes_; }

private:
    rtusim::UniqueFd wake_;
    std::string bytes_;
    std::future<rtusim::TftpOutcome> result_;
};

std::string Data(std::uint16_t block, const std::string& payload)
{
    return Be16(3) + Be16(block) + payload;
}

// The next datagram that does not begin with `repeat` (copies of the client's last packet
// that crossed the server's reply are passed over).
bool ReceiveOtherThan(ScriptedServer& server, const std::string& repeat, std::string& packet)
{
    for (int i = 0; i < 50; ++i) {
        if (!server.Receive(packet)) {
            return false;
        }
        if (packet.compare(0, repeat.size(), repeat) != 0) {
            return true;
        }
    }
    return false;
}

TEST(SimTftpClientOnLoss, SendsItsLastPacketAgainAfterEachTimeOutThenGivesUp)
{
    ScriptedServer server;
    Fetch fetch(server.Port(), 50, 3);
    std::string packet;
    for (int i = 0; i < 4; ++i) {  // the RRQ and three resends
        ASSERT_TRUE(server.Receive(packet));
        EXPECT_EQ(Get16(packet, 0), 1);
    }
    const rtusim::TftpOutcome outcome = fetch.Outcome();
    EXPECT_EQ(outcome.result, rtusim::TftpOutcome::Result::Failed);
    EXPECT_NE(outcome.error.find("Retry count exceeded; starting again"), std::string::npos);

    // A lost DATA block: the last ACK goes again until the block comes.
    ScriptedServer second;
    Fetch lossy(second.Port(), 100, 5);
    ASSERT_TRUE(second.Receive(packet));
    second.Reply(Be16(6) + "blksize\0"s + "8\0"s);
    ASSERT_TRUE(ReceiveOtherThan(second, Be16(1) + "zImage\0"s, packet));
    ASSERT_EQ(packet, Be16(4) + Be16(0));
    second.Reply(Data(1, "12345678"));
    ASSERT_TRUE(ReceiveOtherThan(second, Be16(4) + Be16(0), packet));
    ASSERT_EQ(packet, Be16(4) + Be16(1));
    ASSERT_TRUE(second.Receive(packet));  // DATA 2 was "lost": ACK 1 comes again
    ASSERT_EQ(packet, Be16(4) + Be16(1));
    second.Reply(Data(2, "abc"));
    ASSERT_TRUE(ReceiveOtherThan(second, Be16(4) + Be16(1), packet));
    EXPECT_EQ(packet, Be16(4) + Be16(2));
    EXPECT_EQ(lossy.Outcome().result, rtusim::TftpOutcome::Result::Done);
    EXPECT_EQ(lossy.Bytes(), "12345678abc");
}

TEST(SimTftpClientOnLoss, ADataBlockThatComesAgainIsIgnored)
{
    ScriptedServer server;
    Fetch fetch(server.Port(), 20000, 3);  // no time-out passes in this test
    std::string packet;
    ASSERT_TRUE(server.Receive(packet));
    server.Reply(Be16(6) + "blksize\0"s + "8\0"s);
    ASSERT_TRUE(server.Receive(packet));
    server.Reply(Data(1, "abcdefgh"));
    server.Reply(Data(1, "abcdefgh"));  // sent again by a server whose time-out passed
    server.Reply(Data(2, "ij"));
    ASSERT_TRUE(server.Receive(packet));
    EXPECT_EQ(packet, Be16(4) + Be16(1));
    ASSERT_TRUE(server.Receive(packet));
    EXPECT_EQ(packet, Be16(4) + Be16(2)) << "the repeat of DATA 1 is not acknowledged";
    EXPECT_EQ(fetch.Outcome().result, rtusim::TftpOutcome::Result::Done);
    EXPECT_EQ(fetch.Bytes(), "abcdefghij");
}

TEST(SimTftpClientOnLoss, ErrorPacketsEndTheFetchAtOnceWithUBootsText)
{
    struct Case {
        std::uint16_t code;
        const char* text;
        const char* expected;
    } cases[] = {
        {1, "File not found", "\r\nTFTP error: 'File not found' (1)\r\nNot retrying..."},
        {2, "Access violation", "\r\nTFTP error: 'Access violation' (2)\r\nNot retrying..."},
        {0, "server busy", "\r\nTFTP error: 'server busy' (0)\r\nStarting again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ScriptedServer server;
        Fetch fetch(server.Port(), 20000, 3);
        std::string packet;
        ASSERT_TRUE(server.Receive(packet));
        server.Reply(Be16(5) + Be16(c.code) + c.text + "\0"s);
        const rtusim::TftpOutcome outcome = fetch.Outcome();
        EXPECT_EQ(outcome.result, rtusim::TftpOutcome::Result::Failed);
        EXPECT_EQ(outcome.error, c.expected);
    }
}

}  // namespace
