// The packet routines: exact layouts, and no read past the received bytes.
#include "tftp/TftpPacket.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

// MakeWRQ returns 1 and sets len on success. Its last argument picks the mode string: 1 gives
// netascii, 2 gives octet and 3 gives mail, as the calls below show.
TEST(TftpPacket, WriteRequestLayoutAndRefusals)
{
    char buf[1024];
    std::size_t len = 0;
    ASSERT_EQ(MakeWRQ(buf, sizeof buf, len, "sam_rtu.bin", 11, 2), 1);
    EXPECT_EQ(std::string(buf, len), "\x00\x02sam_rtu.bin\x00octet\x00"s);
    // The 20 bytes are the 2-byte opcode, 11 name bytes, the name's zero, 5 bytes of "octet" and
    // the mode's zero.
    EXPECT_EQ(len, 20u);

    ASSERT_EQ(MakeWRQ(buf, sizeof buf, len, "a", 1, 1), 1);
    EXPECT_EQ(std::string(buf, len), "\x00\x02" "a\x00netascii\x00"s);
    ASSERT_EQ(MakeWRQ(buf, sizeof buf, len, "a", 1, 3), 1);
    EXPECT_EQ(std::string(buf, len), "\x00\x02" "a\x00mail\x00"s);

    // Only nameLen bytes of the name are copied.
    ASSERT_EQ(MakeWRQ(buf, sizeof buf, len, "abcdef", 3, 2), 1);
    EXPECT_EQ(std::string(buf, len), "\x00\x02" "abc\x00octet\x00"s);

    // len is preset so the refusals below can be shown to leave it unchanged.
    len = 77;
    // Mode values 4 and 0 lie outside 1..3, so both are refused with 0.
    EXPECT_EQ(MakeWRQ(buf, sizeof buf, len, "x", 1, 4), 0);
    EXPECT_EQ(MakeWRQ(buf, sizeof buf, len, "x", 1, 0), 0);
    EXPECT_EQ(len, 77u);
    // A name that would overflow the buffer is refused, not written.
    const std::string longName(1020, 'n');
    // 1020 name bytes plus 2 for the opcode, 1 for the name's zero and 6 for "octet\0" make 1029
    // bytes, which is over the 1024-byte buffer.
    EXPECT_EQ(MakeWRQ(buf, sizeof buf, len, longName.data(), longName.size(), 2), 0);
    // 1015 name bytes make a packet of exactly 1024 bytes, so a name that fills the buffer to its
    // last byte is still accepted.
    const std::string fits(1024 - 2 - 1 - 6, 'n');
    EXPECT_EQ(MakeWRQ(buf, sizeof buf, len, fits.data(), fits.size(), 2), 1);
    EXPECT_EQ(len, 1024u);
}

TEST(TftpPacket, DataAndAck)
{
    char buf[4 + 512];
    std::size_t len = 0;
    // The block number is written big-endian after opcode 3, so 0x0102 becomes the bytes 01 02.
    ASSERT_EQ(MakeData(buf, len, 0x0102, "xyz", 3), 1);
    EXPECT_EQ(std::string(buf, len), "\x00\x03\x01\x02xyz"s);
    // A null payload of length zero gives a header-only DATA packet, which is what the server
    // sends as a transfer's empty last block.
    ASSERT_EQ(MakeData(buf, len, 65535, nullptr, 0), 1);
    EXPECT_EQ(std::string(buf, len), "\x00\x03\xff\xff"s);

    std::uint16_t v = 0;
    EXPECT_EQ(GetOpcode("\x00\x04\x00\x07", 4, v), 1);
    EXPECT_EQ(v, 4);
    // GetOpcode needs both opcode bytes, so one byte or none returns 0.
    EXPECT_EQ(GetOpcode("\x00", 1, v), 0);
    EXPECT_EQ(GetOpcode("", 0, v), 0);

    struct Case {
        std::string bytes;
        int result;
        std::uint16_t block;
    } cases[] = {
        {"\x00\x04\x00\x07"s, 1, 7},
        {"\x00\x04\xff\xfe" "extra"s, 1, 0xfffe},
        {"\x00\x03\x00\x07"s, 0, 0},   // DATA
        {"\x00\x05\x00\x01x\x00"s, 0, 0}, // ERROR
        {"\x00\x04\x00"s, 0, 0},       // too short
        {"\x00\x04"s, 0, 0},
        {"\x04"s, 0, 0},
        {""s, 0, 0},
    };
    // ParseAck accepts only opcode 4 with at least four bytes and ignores anything after the block
    // number. On every refusal, block must still read the 0 it started with.
    for (const auto& c : cases) {
        std::uint16_t block = 0;
        EXPECT_EQ(ParseAck(c.bytes.data(), c.bytes.size(), block), c.result) << testing::PrintToString(c.bytes);
        EXPECT_EQ(block, c.block);
    }
}

TEST(TftpPacket, RequestsAreReadInsideTheDatagram)
{
    struct Case {
        std::string bytes;
        RequestParse result;
        std::string name;
        std::string mode;
    } cases[] = {
        {"\x00\x01zImage\x00octet\x00"s, RequestParse::Ok, "zImage", "octet"},
        {"\x00\x02u-boot.bin\x00octet\x00" "blksize\x00" "1468\x00"s, RequestParse::Ok, "u-boot.bin", "octet"},
        {"\x00\x01\x00octet\x00"s, RequestParse::Ok, "", "octet"},
        {"\x00\x01zImage\x00netascii\x00"s, RequestParse::Ok, "zImage", "netascii"},
        {""s, RequestParse::Short, "", ""},
        {"\x00"s, RequestParse::Short, "", ""},
        {"\x00\x03zImage\x00octet\x00"s, RequestParse::BadOpcode, "", ""},
        {"\x00\x04\x00\x00"s, RequestParse::BadOpcode, "", ""},
        {"\x00\x01"s, RequestParse::NameUnended, "", ""},
        {"\x00\x01zImage"s, RequestParse::NameUnended, "", ""},
        {"\x00\x01zImage\x00"s, RequestParse::ModeUnended, "zImage", ""},
        {"\x00\x01zImage\x00octet"s, RequestParse::ModeUnended, "zImage", ""},
    };
    // The name and the mode must each end with a zero byte inside the datagram. A mode that is not
    // octet and trailing option pairs still parse as Ok.
    for (const auto& c : cases) {
        // Copied into a buffer of exactly the datagram's size, so AddressSanitizer sees
        // any read past it.
        std::vector<char> exact(c.bytes.begin(), c.bytes.end());
        // A fresh request for each case: in the ModeUnended cases the name is already filled in,
        // while the other failures leave both fields empty.
        TftpRequest req;
        EXPECT_EQ(ParseRequest(exact.data(), exact.size(), req), c.result)
            << testing::PrintToString(c.bytes);
        EXPECT_EQ(req.name, c.name);
        EXPECT_EQ(req.mode, c.mode);
    }
}

TEST(TftpPacket, OptionAcknowledgement)
{
    char buf[kTftpOackSize];
    // The block size depends only on the exact, case-sensitive name: "u-boot.bin" gets 1468, and
    // every other name, including "U-Boot.bin", gets 8192.
    EXPECT_EQ(ServerBlockSize("u-boot.bin"), 1468u);
    EXPECT_EQ(ServerBlockSize("zImage"), 8192u);
    EXPECT_EQ(ServerBlockSize("U-Boot.bin"), 8192u);
    MakeOack(buf, ServerBlockSize("u-boot.bin"));
    // sizeof buf bytes are compared, so kTftpOackSize must equal the packet exactly: opcode 6,
    // then the timeout and blksize pairs, each string ending in a zero.
    EXPECT_EQ(std::string(buf, sizeof buf), "\x00\x06timeout\x00" "5\x00" "blksize\x00" "1468\x00"s);
    MakeOack(buf, ServerBlockSize("zImage"));
    EXPECT_EQ(std::string(buf, sizeof buf), "\x00\x06timeout\x00" "5\x00" "blksize\x00" "8192\x00"s);
}

TEST(TftpPacket, ErrorPacketTextStaysInsideTheDatagram)
{
    struct Case {
        std::string bytes;
        int result;
        std::uint16_t code;
        std::string text;
    } cases[] = {
        {"\x00\x05\x00\x02" "Access violation\x00"s, 1, 2, "Access violation"},
        {"\x00\x05\x00\x01" "no end"s, 1, 1, "no end"},
        {"\x00\x05\x00\x00"s, 1, 0, ""},
        {"\x00\x05\x00"s, 0, 0, ""},
        {"\x00\x04\x00\x01"s, 0, 0, ""},
    };
    // ParseError needs opcode 5 and a 2-byte code. The text runs to a zero byte or to the
    // datagram's end, so unterminated text is still accepted. On failure, code and text stay
    // empty.
    for (const auto& c : cases) {
        std::vector<char> exact(c.bytes.begin(), c.bytes.end());
        std::uint16_t code = 0;
        std::string text;
        EXPECT_EQ(ParseError(exact.data(), exact.size(), code, text), c.result);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text, c.text);
    }
}
