/*
 * Encodes and decodes TFTP packets in buffers the caller owns. Two-byte fields go through Put16
 * and Get16 in network byte order. Zero-terminated texts are searched only within the received
 * length. Every reader calls GetOpcode first, then checks the opcode and length before touching
 * later bytes; no state is kept between calls.
 */
#include "tftp/TftpPacket.h"

#include <cstring>

namespace {

// Big-endian whatever the host order: 0x0104 becomes the bytes 0x01, 0x04.
void Put16(char* p, std::uint16_t v)
{
    p[0] = static_cast<char>((v >> 8) & 0xff);
    p[1] = static_cast<char>(v & 0xff);
}

std::uint16_t Get16(const char* p)
{
    // Each byte is cast to unsigned char first, so a byte such as 0xff does not sign-extend into
    // the upper bits before the shift.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                      static_cast<unsigned char>(p[1]));
}

const char* ModeText(int modeNumber)
{
    switch (modeNumber) {
    case 1: return "netascii";
    case 2: return "octet";
    case 3: return "mail";
    default: return nullptr;
    }
}

// Reads a zero-terminated text starting at pos; false when no zero byte lies inside length.
bool ReadText(const char* data, std::size_t length, std::size_t& pos, std::string& out)
{
    if (pos >= length)
        return false;
    // memchr scans only length - pos bytes, so an unterminated text fails instead of reading past
    // the datagram.
    const void* zero = std::memchr(data + pos, 0, length - pos);
    if (zero == nullptr)
        return false;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(zero) - data);
    out.assign(data + pos, end - pos);
    // pos lands after the zero byte: in the 10-byte request 00 01 'f' 00 'octet' 00, the name read
    // from pos 2 is "f" with pos 4, then the mode "octet" with pos 10.
    pos = end + 1;
    return true;
}

} // namespace

int MakeWRQ(char* buffer, std::size_t capacity, std::size_t& length, const char* name,
            std::size_t nameLen, int modeNumber)
{
    const char* mode = ModeText(modeNumber);
    if (mode == nullptr)
        return 0;
    const std::size_t modeLen = std::strlen(mode);
    // For a 10-byte name in octet mode: 2 + 10 + 1 + 5 + 1 = 19 bytes.
    const std::size_t total = 2 + nameLen + 1 + modeLen + 1;
    if (total > capacity || (nameLen > 0 && name == nullptr))
        return 0;
    Put16(buffer, TFTP_WRQ);
    if (nameLen > 0)
        std::memcpy(buffer + 2, name, nameLen);
    buffer[2 + nameLen] = '\0';
    std::memcpy(buffer + 3 + nameLen, mode, modeLen + 1);
    length = total;
    return 1;
}

int MakeData(char* buffer, std::size_t& length, std::uint16_t block, const char* payload,
             std::size_t payloadLen)
{
    Put16(buffer, TFTP_DATA);
    Put16(buffer + 2, block);
    // The server reads each block straight to buffer + 4, and then no copy is made; memmove allows
    // any other overlap.
    if (payloadLen > 0 && payload != buffer + 4)
        std::memmove(buffer + 4, payload, payloadLen);
    length = 4 + payloadLen;
    return 1;
}

int GetOpcode(const char* data, std::size_t length, std::uint16_t& opcode)
{
    if (length < 2) {
        opcode = 0;
        return 0;
    }
    opcode = Get16(data);
    return 1;
}

int ParseAck(const char* data, std::size_t length, std::uint16_t& block)
{
    std::uint16_t opcode = 0;
    if (!GetOpcode(data, length, opcode) || opcode != TFTP_ACK || length < 4)
        return 0;
    block = Get16(data + 2);
    return 1;
}

RequestParse ParseRequest(const char* data, std::size_t length, TftpRequest& request)
{
    request = TftpRequest{};
    if (!GetOpcode(data, length, request.opcode))
        return RequestParse::Short;
    if (request.opcode != TFTP_RRQ && request.opcode != TFTP_WRQ)
        return RequestParse::BadOpcode;
    std::size_t pos = 2;
    if (!ReadText(data, length, pos, request.name))
        return RequestParse::NameUnended;
    if (!ReadText(data, length, pos, request.mode))
        return RequestParse::ModeUnended;
    return RequestParse::Ok;
}

std::size_t ServerBlockSize(std::string_view name)
{
    return name == "u-boot.bin" ? kTftpUbootBlock : kTftpServerBlock;
}

void MakeOack(char* buffer, std::size_t blockSize)
{
    // sizeof counts the literal's closing zero, so "timeout", "5" and "blksize" each end in a zero
    // (8 + 2 + 8 bytes at offsets 2 to 19), and the value's five bytes fill 20 to 24, giving
    // kTftpOackSize.
    static constexpr char kTimeout[] = "timeout\0" "5\0" "blksize";
    Put16(buffer, TFTP_OACK);
    std::memcpy(buffer + 2, kTimeout, sizeof kTimeout); // 18 bytes with the last zero
    std::memcpy(buffer + 20, blockSize == kTftpUbootBlock ? "1468" : "8192", 5);
}

int ParseError(const char* data, std::size_t length, std::uint16_t& code, std::string& text)
{
    std::uint16_t opcode = 0;
    if (!GetOpcode(data, length, opcode) || opcode != TFTP_ERROR || length < 4)
        return 0;
    code = Get16(data + 2);
    const char* begin = data + 4;
    const std::size_t room = length - 4;
    const void* zero = std::memchr(begin, 0, room);
    const std::size_t n =
        zero == nullptr ? room : static_cast<std::size_t>(static_cast<const char*>(zero) - begin);
    text.assign(begin, n);
    return 1;
}

std::string MakeError(std::uint16_t code, std::string_view text)
{
    std::string packet(4, '\0');
    Put16(packet.data(), TFTP_ERROR);
    Put16(packet.data() + 2, code);
    packet.append(text);
    packet.push_back('\0');
    return packet;
}
