// The board's TFTP client, as U-Boot's "tftp" command runs it: a read request in "octet"
// mode asking for "timeout" 5 and "blksize" 1468, the block size the server's option
// acknowledgement grants (any size up to 65464), ACK 0 after the OACK, one ACK per DATA
// block, the end at the first short block. A server that ignores the options and sends
// DATA 1 at once is served with 512-byte blocks.
//
// On loss it does what U-Boot does: when no reply comes within the time-out it sends its
// last packet (the RRQ or the last ACK) again, a bounded number of times; a DATA block that
// comes again is ignored; an ERROR "file not found" (1) or "access violation" (2) ends the
// fetch at once ("Not retrying..."), any other ERROR too ("Starting again", which without
// netretry set ends U-Boot's command).
//
// Traffic goes only to this machine (loopback or one of its own addresses); the caller
// checks that before it asks.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace rtusim {

struct TftpRequest {
    std::string server;          // dotted IPv4
    std::uint16_t port = 69;
    std::string file;
    unsigned timeoutMs = 5000;   // wait for each reply before sending the last packet again
    unsigned retries = 5;        // resends before giving up
};

struct TftpOutcome {
    enum class Result { Done, Failed, Aborted };
    Result result = Result::Failed;
    std::uint64_t bytes = 0;
    std::string error;           // U-Boot-like text for the console when Failed
};

class TftpFetch {
public:
    // Takes each block's payload at its offset in the file; false refuses it (no room).
    using Sink = std::function<bool(std::uint64_t offset, std::span<const std::uint8_t> data)>;
    // Told after every block, with the number of blocks taken so far.
    using Progress = std::function<void(std::uint64_t blocks)>;

    // wakeFd: while it is readable the transfer is being abandoned (power cut, shutdown).
    explicit TftpFetch(int wakeFd) : wakeFd_(wakeFd) {}

    TftpOutcome Run(const TftpRequest& request, const Sink& sink, const Progress& progress);

    // Whether an IPv4 address belongs to this machine: loopback or an interface's own.
    static bool IsLocalAddress(const std::string& dotted);

private:
    int wakeFd_;
};

}  // namespace rtusim
