// TFTP packets (RFC 1350, with the option acknowledgement of RFC 2347): the client's packet
// routines and the server's request and acknowledgement readers. Every reader takes the
// received length and never reads past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum : std::uint16_t {
    TFTP_RRQ = 1,
    TFTP_WRQ = 2,
    TFTP_DATA = 3,
    TFTP_ACK = 4,
    TFTP_ERROR = 5,
    TFTP_OACK = 6,
};

// Block sizes: the server's two, and the client's standard block.
inline constexpr std::size_t kTftpServerBlock = 8192;
inline constexpr std::size_t kTftpUbootBlock = 1468;
inline constexpr std::size_t kTftpClientBlock = 512;
// The server's receive buffer (largest block plus headroom, as the board may send options).
inline constexpr std::size_t kTftpServerRecv = 8708;
// The client's send and receive buffers.
inline constexpr std::size_t kTftpClientBuffer = 1024;
// The option acknowledgement is always this long.
inline constexpr std::size_t kTftpOackSize = 25;

// Builds a write request: opcode 2, nameLen bytes of name and a zero byte, then the mode
// text of modeNumber (1 "netascii", 2 "octet", 3 "mail") and its zero byte. Returns 1 and
// the length written; 0 when the mode number is unknown or the packet does not fit in
// capacity bytes.
int MakeWRQ(char* buffer, std::size_t capacity, std::size_t& length, const char* name,
            std::size_t nameLen, int modeNumber);
// Builds DATA: opcode 3, block number, payload. The buffer must hold 4 + payloadLen bytes.
// Always 1; length = 4 + payloadLen.
int MakeData(char* buffer, std::size_t& length, std::uint16_t block, const char* payload,
             std::size_t payloadLen);
// Opcode = first two bytes in host order. 1 when read; 0 when fewer than two bytes came
// (opcode is then 0).
int GetOpcode(const char* data, std::size_t length, std::uint16_t& opcode);
// 1 when the datagram is an ACK of four bytes or more and block was stored; 0 otherwise.
int ParseAck(const char* data, std::size_t length, std::uint16_t& block);

// A read or write request as the server reads it.
struct TftpRequest {
    std::uint16_t opcode = 0;
    std::string name;
    std::string mode;
};

enum class RequestParse {
    Ok,
    Short,          // fewer than two bytes: no opcode
    BadOpcode,      // opcode is neither RRQ nor WRQ
    NameUnended,    // no zero byte after the name inside the datagram
    ModeUnended,    // name read, but no zero byte after the mode inside the datagram
};

// Reads a request; on NameUnended the opcode is set, on ModeUnended the name too.
RequestParse ParseRequest(const char* data, std::size_t length, TftpRequest& request);

// The server's block size for a requested name: 1468 for "u-boot.bin", else 8192.
std::size_t ServerBlockSize(std::string_view name);
// Writes the 25-byte option acknowledgement ("timeout" 5, "blksize" 1468 or 8192).
void MakeOack(char* buffer, std::size_t blockSize);

// ERROR codes (RFC 1350). U-Boot gives up at once on FileNotFound and AccessViolation
// ("Not retrying..."); on any other code it starts the transfer again.
enum : std::uint16_t {
    TFTP_ERR_UNDEFINED = 0,
    TFTP_ERR_FILE_NOT_FOUND = 1,
    TFTP_ERR_ACCESS_VIOLATION = 2,
    TFTP_ERR_ILLEGAL_OPERATION = 4,
    TFTP_ERR_UNKNOWN_TID = 5,
};

// Builds an ERROR packet: opcode 5, code, text and its zero byte.
std::string MakeError(std::uint16_t code, std::string_view text);

// An ERROR packet's code and text (text bounded by the datagram). 0 when not an ERROR.
int ParseError(const char* data, std::size_t length, std::uint16_t& code, std::string& text);
