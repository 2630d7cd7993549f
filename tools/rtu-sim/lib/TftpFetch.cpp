/*
 * Runs one TFTP read from a server on this machine over a UDP socket bound to the server's own
 * address. Run sends a read request with options, then loops on poll over that socket and the wake
 * descriptor. It accepts only packets from the server's address and, once known, from its transfer
 * port. Each in-order DATA block goes to the caller's Sink at its running file offset, is
 * acknowledged and is reported to Progress; the first block shorter than the granted size ends the
 * transfer. The last packet sent is kept so a time-out resends exactly it, and the resend count
 * clears whenever the transfer moves on.
 */
#include "TftpFetch.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "UniqueFd.h"

namespace rtusim {

namespace {

// TFTP opcodes and error codes as they appear on the wire, read and written big-endian by Get16
// and Put16.
constexpr std::uint16_t kRrq = 1;
constexpr std::uint16_t kData = 3;
constexpr std::uint16_t kAck = 4;
constexpr std::uint16_t kError = 5;
constexpr std::uint16_t kOack = 6;
constexpr std::uint16_t kErrFileNotFound = 1;
constexpr std::uint16_t kErrAccessViolation = 2;
// The largest block size the server may grant; a larger blksize in the OACK fails the fetch.
constexpr std::size_t kMaxBlock = 65464;

// Reads a 16-bit network-order field; the caller must have checked that two bytes are there, which
// Run does by dropping datagrams under 4 bytes.
std::uint16_t Get16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Request fields (file name, mode, option names and values) are zero-terminated texts, so each
// gets a trailing 0.
void PutText(std::vector<std::uint8_t>& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

std::vector<std::uint8_t> MakeAck(std::uint16_t block)
{
    std::vector<std::uint8_t> ack;
    Put16(ack, kAck);
    Put16(ack, block);
    return ack;
}

// Reads zero-terminated texts from an OACK; stops at the first one not terminated.
std::vector<std::string> OackTexts(const std::uint8_t* p, std::size_t length)
{
    std::vector<std::string> texts;
    std::size_t start = 0;
    // For the bytes "blksize\0" "1468\0" this yields two texts; bytes after the last 0 are
    // dropped.
    for (std::size_t i = 0; i < length; ++i) {
        if (p[i] == 0) {
            texts.emplace_back(reinterpret_cast<const char*>(p + start), i - start);
            start = i + 1;
        }
    }
    return texts;
}

// The nine-digit cap keeps v below one billion, so the sum can't overflow; a sign, a space or an
// empty text fails.
bool ParseDecimal(const std::string& text, unsigned long* value)
{
    if (text.empty() || text.size() > 9) {
        return false;
    }
    unsigned long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    *value = v;
    return true;
}

// TFTP option names are compared without regard to case, so "BLKSIZE" in an OACK is still
// recognised.
bool SameText(const std::string& a, const char* b)
{
    return ::strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

// Any 127.x.x.x address counts as local without asking the interfaces. Otherwise the address must
// equal an IPv4 address of some interface. A text that isn't dotted IPv4, or a failing getifaddrs,
// gives false.
bool TftpFetch::IsLocalAddress(const std::string& dotted)
{
    in_addr addr{};
    if (::inet_pton(AF_INET, dotted.c_str(), &addr) != 1) {
        return false;
    }
    if ((ntohl(addr.s_addr) >> 24) == 127) {
        return true;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            found = sin->sin_addr.s_addr == addr.s_addr;
        }
    }
    ::freeifaddrs(list);
    return found;
}

TftpOutcome TftpFetch::Run(const TftpRequest& request, const Sink& sink, const Progress& progress)
{
    TftpOutcome outcome;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(request.port);
    if (::inet_pton(AF_INET, request.server.c_str(), &server.sin_addr) != 1) {
        outcome.error = "*** ERROR: bad server address '" + request.server + "'";
        return outcome;
    }
    // Wrapped in UniqueFd so every early return below closes the socket.
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.Valid()) {
        outcome.error = std::string("*** ERROR: socket: ") + std::strerror(errno);
        return outcome;
    }
    // Bind to the address the server is reached on, so no port opens on other networks.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = server.sin_addr;
    if ((ntohl(server.sin_addr.s_addr) >> 24) == 127) {
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // Port 0 in local lets the system choose the client port. Binding to a non-loopback server
    // address succeeds only when that address is one of this machine's.
    if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        outcome.error = std::string("*** ERROR: bind: ") + std::strerror(errno);
        return outcome;
    }

    std::vector<std::uint8_t> last;  // the packet to send again after a time-out
    // RRQ: opcode 1, file, "octet", then the option pairs timeout=5 and blksize=1468. The server
    // may answer with an OACK or go straight to DATA 1.
    Put16(last, kRrq);
    PutText(last, request.file);
    PutText(last, "octet");
    PutText(last, "timeout");
    PutText(last, "5");
    PutText(last, "blksize");
    PutText(last, "1468");

    sockaddr_in peer = server;       // becomes the server's transfer port at its first reply
    bool peerKnown = false;
    // Stays 512 unless an OACK grants another size; a payload shorter than this ends the transfer.
    std::size_t blockSize = 512;
    std::uint16_t expected = 1;      // next DATA block number, 16 bits, wraps as U-Boot's does
    std::uint64_t blocks = 0;
    std::uint64_t offset = 0;
    unsigned resends = 0;
    // Room for one full DATA packet (4-byte header plus kMaxBlock) and some spare. The spare lets
    // a datagram that is too long show up as longer than the block size instead of being cut to
    // fit.
    std::vector<std::uint8_t> buffer(kMaxBlock + 4 + 64);

    auto send = [&](const std::vector<std::uint8_t>& packet) {
        return ::sendto(sock.Get(), packet.data(), packet.size(), 0,
                        reinterpret_cast<const sockaddr*>(&peer), sizeof peer) ==
               static_cast<ssize_t>(packet.size());
    };
    auto sendError = [&](std::uint16_t code, const std::string& text) {
        std::vector<std::uint8_t> packet;
        Put16(packet, kError);
        Put16(packet, code);
        PutText(packet, text);
        send(packet);
    };

    if (!send(last)) {
        outcome.error = std::string("*** ERROR: send: ") + std::strerror(errno);
        return outcome;
    }
    using Clock = std::chrono::steady_clock;
    // The deadline is reset only after a resend or after real progress. Stray packets don't extend
    // the wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd fds[2] = {{sock.Get(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // A past deadline gives a zero wait, which counts as a time-out at once. An interrupted
        // poll falls through with no event set and loops.
        const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno != EINTR) {
            outcome.error = std::string("*** ERROR: poll: ") + std::strerror(errno);
            return outcome;
        }
        // Checked before anything else so an abandon request wins even when a packet is waiting
        // too.
        if ((fds[1].revents & POLLIN) != 0) {
            outcome.result = TftpOutcome::Result::Aborted;
            return outcome;
        }
        // With retries 3 the same packet goes out at most four times in one wait before the fetch
        // fails. Because resends is cleared on progress, the bound applies to each stall, not to
        // the whole transfer.
        if (ready == 0) {
            if (resends >= request.retries) {
                outcome.error = "\r\nRetry count exceeded; starting again";
                return outcome;
            }
            ++resends;
            send(last);
            deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs);
            continue;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(sock.Get(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Only the server's address is accepted; before its port is known, any port of it is.
        if (got < 4 || from.sin_addr.s_addr != server.sin_addr.s_addr) {
            continue;  // runt, or not the server at all
        }
        if (peerKnown && from.sin_port != peer.sin_port) {
            continue;  // a stray packet from another transfer of the server
        }
        const std::size_t length = static_cast<std::size_t>(got);
        const std::uint16_t opcode = Get16(buffer.data());
        // An ERROR is taken from any port of the server until the transfer port is known. Its
        // message text starts after the 4-byte opcode and code.
        if (opcode == kError) {
            // U-Boot gives up at once on "file not found" and "access violation"; on any other
            // code it starts again, which without "netretry" set ends the command too.
            const auto texts = OackTexts(buffer.data() + 4, length - 4);
            const std::uint16_t code = Get16(buffer.data() + 2);
            outcome.error = "\r\nTFTP error: '" + (texts.empty() ? std::string() : texts[0]) + "' (" +
                            std::to_string(code) + ")\r\n" +
                            (code == kErrFileNotFound || code == kErrAccessViolation ? "Not retrying..."
                                                                                     : "Starting again");
            return outcome;
        }
        // The first OACK fixes the server's transfer port and the block size. Options come in
        // name/value pairs; the granted timeout is ignored and an odd trailing text is skipped.
        if (opcode == kOack && !peerKnown) {
            peer.sin_port = from.sin_port;
            peerKnown = true;
            const auto texts = OackTexts(buffer.data() + 2, length - 2);
            for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
                unsigned long value = 0;
                if (SameText(texts[i], "blksize")) {
                    // Outside 8..kMaxBlock the server gets ERROR 8, the option-negotiation
                    // refusal, and the fetch fails.
                    if (!ParseDecimal(texts[i + 1], &value) || value < 8 || value > kMaxBlock) {
                        sendError(8, "bad blksize");
                        outcome.error = "\r\nTFTP error: server granted a block size of " + texts[i + 1];
                        return outcome;
                    }
                    blockSize = value;
                }
            }
            // ACK 0 acknowledges the OACK and becomes the packet a time-out will resend.
            last = MakeAck(0);
            send(last);
            resends = 0;
            deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs);
            continue;
        }
        // A repeated OACK before any DATA means ACK 0 was lost, so it is sent again; after data
        // has arrived, a repeated OACK is ignored.
        if (opcode == kOack) {
            if (blocks == 0) {
                send(last);  // the server repeats its OACK: our ACK 0 got lost
            }
            continue;
        }
        if (opcode != kData) {
            continue;
        }
        // When DATA arrives without an OACK, its source port becomes the transfer port and
        // blockSize stays 512.
        if (!peerKnown) {
            peer.sin_port = from.sin_port;  // a server without options: DATA 1 comes at once
            peerKnown = true;
        }
        const std::uint16_t block = Get16(buffer.data() + 2);
        // Expected block 65535 is followed by 0, since the 16-bit counter wraps.
        if (block != expected) {
            // As U-Boot: the same block again is ignored (acknowledging every repeat would
            // make the server send each later block twice); the time-out resends the ACK.
            continue;
        }
        // ERROR 4 (illegal operation) is sent when the payload exceeds the granted size.
        const std::size_t payload = length - 4;
        if (payload > blockSize) {
            sendError(4, "block too large");
            outcome.error = "\r\nTFTP error: DATA block larger than the block size";
            return outcome;
        }
        // A sink refusal (no room) sends ERROR 3, disk full, and fails the fetch without
        // acknowledging the block.
        if (!sink(offset, std::span<const std::uint8_t>(buffer.data() + 4, payload))) {
            sendError(3, "file too large");
            outcome.error = "\r\nError: file too large for the RAM at the load address";
            return outcome;
        }
        offset += payload;
        ++blocks;
        last = MakeAck(block);
        send(last);
        ++expected;
        resends = 0;
        if (progress) {
            progress(blocks);
        }
        // With blksize 1468, a 3000-byte file ends at DATA 3 with 64 bytes. A 2936-byte file needs
        // an empty DATA 3 to end, and bytes is then 2936.
        if (payload < blockSize) {
            outcome.result = TftpOutcome::Result::Done;
            outcome.bytes = offset;
            return outcome;
        }
        deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs);
    }
}

}  // namespace rtusim
