// The simulated board's crc32 command and the faults that prove a read-back check: a boot
// loader without the command, and a flash write that stores one byte wrong.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LoopbackTftpServer.h"
#include "RtuSimulator.h"
#include "ScratchDir.h"
#include "StationEnd.h"
#include "TestBytes.h"

using rtusim::RtuSimulator;

namespace {

// A reply that ends in SYN means the board took the command; one ending in CAN means it refused
// it.
constexpr char kSyn = '\x16';
constexpr char kCan = '\x18';

// zlib's CRC-32 from seed 0, the reference every board answer is checked against.
std::uint32_t ZlibCrc(const std::string& bytes)
{
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The answer names the first and last address, both inclusive, so 0x1234 bytes from 0x20008000 end
// at 0x20009233.
std::string AnswerLine(std::uint32_t first, std::uint32_t last, std::uint32_t crc)
{
    char line[64];
    std::snprintf(line, sizeof line, "CRC32 for %08x ... %08x ==> %08x\r\n", first, last, crc);
    return line;
}

std::string AsText(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

class SimCrc32 : public ::testing::Test {
protected:
    // Fault texts are parsed into the options before the board starts. The board fetches over TFTP
    // from the loopback server, and tftp needs serverip and ipaddr set.
    void BootToPrompt(const std::vector<const char*>& faultTexts = {})
    {
        rtusim::SimOptions options;
        options.stateDir = dir_.Path() / "board";
        options.tftpPort = server_.Port();
        for (const char* text : faultTexts) {
            std::string error;
            ASSERT_TRUE(rtusim::ParseFault(text, &options.faults, &error)) << error;
        }
        sim_ = std::make_unique<RtuSimulator>(options);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        link_ = std::make_unique<StationEnd>(sim_->SlavePath());
        ASSERT_TRUE(link_->Valid());
        ASSERT_NE(link_->CatchBanner().find("U-Boot> "), std::string::npos);
        Ok("setenv serverip 127.0.0.1");
        Ok("setenv ipaddr 192.168.100.128");
    }
    HandshakeReply Ok(const std::string& line)
    {
        HandshakeReply reply = link_->Command(line);
        EXPECT_EQ(reply.end, kSyn) << line << "\n" << reply.text;
        return reply;
    }

    // These are declared before server_, so both texts exist when the server's file table is built
    // from them; 0x1234 and 0x2100 are the byte counts the tests copy and sum.
    const std::string first_ = RandomText(0x1234, 1);
    const std::string second_ = RandomText(0x2100, 2);
    LoopbackTftpServer server_{{{"a.bin", first_}, {"b.bin", second_}}, {}};
    CScratchDir dir_;
    std::unique_ptr<RtuSimulator> sim_;
    std::unique_ptr<StationEnd> link_;
};

TEST_F(SimCrc32, SumsRamAndNorAsUBootPrintsIt)
{
    BootToPrompt();
    Ok("tftp 0x20008000 a.bin");
    const std::uint32_t crc = ZlibCrc(first_);
    // The count 1234 has no 0x prefix yet is read as hex, giving the same range as the prefixed
    // count below.
    EXPECT_EQ(Ok("crc32 20008000 1234").text, AnswerLine(0x20008000, 0x20009233, crc));

    Ok("erase 10000000 +0x20000");
    Ok("cp.b 20008000 10000000 0x1234");
    EXPECT_EQ(Ok("crc32 0x10000000 0x1234").text, AnswerLine(0x10000000, 0x10001233, crc));
    // Erased flash past the copy.
    EXPECT_EQ(Ok("crc32 10001234 10").text, AnswerLine(0x10001234, 0x10001243, ZlibCrc(std::string(16, '\xFF'))));

    // With a store address the sum also lands in RAM, little-endian.
    Ok("crc32 10000000 1234 21000000");
    EXPECT_EQ(sim_->ReadRam(0x21000000, 4),
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                         static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)}));

    struct Bad {
        const char* line;
        const char* says;
    };
    // The refusals are a missing count, an address that is not a number, and two ranges with bytes
    // outside mapped RAM and flash.
    for (const Bad& bad : {Bad{"crc32 20008000", "Usage"}, Bad{"crc32 zz 10", "Usage"},
                           Bad{"crc32 30000000 10", "outside RAM and flash"},
                           Bad{"crc32 10fff000 0x2000", "outside RAM and flash"}}) {
        const HandshakeReply reply = link_->Command(bad.line);
        EXPECT_EQ(reply.end, kCan) << bad.line;
        EXPECT_NE(reply.text.find(bad.says), std::string::npos) << bad.line << ": " << reply.text;
    }
}

TEST_F(SimCrc32, ABootLoaderWithoutTheCommandSaysSo)
{
    BootToPrompt({"no-cmd=crc32"});
    const HandshakeReply reply = link_->Command("crc32 20008000 4");
    EXPECT_EQ(reply.end, kCan);
    EXPECT_EQ(reply.text, "Unknown command 'crc32' - try 'help'\r\n");
    // After the refusal the board still takes other commands.
    Ok("version");
}

TEST_F(SimCrc32, CorruptWriteSpoilsOneByteOfTheChosenImagesWrite)
{
    BootToPrompt({"corrupt-write=b.bin"});
    Ok("erase 10000000 +0x80000");
    Ok("nand erase 0x80000 0x80000");
    // Another file's write is stored as it is.
    Ok("tftp 0x20008000 a.bin");
    Ok("cp.b 20008000 10000000 0x1234");
    EXPECT_EQ(AsText(sim_->ReadNor(0x10000000, first_.size())), first_);

    // The write after b.bin's fetch holds one byte with its lowest bit flipped, in the
    // middle of the file; a rounded copy past the file's end leaves that byte inside it.
    Ok("tftp 0x20008000 b.bin");
    Ok("cp.b 20008000 10020000 0x3000");
    std::string spoilt = second_;
    // The flipped byte sits at 0x1080, half of b.bin's 0x2100 bytes.
    spoilt[second_.size() / 2] = static_cast<char>(spoilt[second_.size() / 2] ^ 0x01);
    EXPECT_EQ(AsText(sim_->ReadNor(0x10020000, second_.size())), spoilt);
    const std::string answer = Ok("crc32 10020000 2100").text;
    // 0x2100 bytes from 0x10020000 end at 0x100220ff. The sum matches the spoilt bytes and differs
    // from the file's own sum, which is what a read-back check sees.
    EXPECT_EQ(answer, AnswerLine(0x10020000, 0x100220ff, ZlibCrc(spoilt)));
    EXPECT_NE(answer, AnswerLine(0x10020000, 0x100220ff, ZlibCrc(second_)));

    // Only the first write after that fetch; a NAND write after a new fetch of it too.
    Ok("cp.b 20008000 10040000 0x2100");
    EXPECT_EQ(AsText(sim_->ReadNor(0x10040000, second_.size())), second_);
    Ok("tftp 0x20008000 b.bin");
    Ok("nand write 0x20008000 0x80000 0x3000");
    // A new fetch of b.bin arms the fault again, and a NAND write is spoilt the same way.
    EXPECT_EQ(AsText(sim_->ReadNand(0x80000, second_.size())), spoilt);
}

// ParseFault adds to one settings object. A bare corrupt-write sets the flag with no file named,
// while empty values and a value-less no-cmd are refused with a message.
TEST(SimFaultTexts, ReadBackFaultsParse)
{
    rtusim::FaultSettings faults;
    std::string error;
    ASSERT_TRUE(rtusim::ParseFault("no-cmd=crc32", &faults, &error)) << error;
    EXPECT_EQ(faults.missingCommands, std::vector<std::string>{"crc32"});
    ASSERT_TRUE(rtusim::ParseFault("corrupt-write", &faults, &error)) << error;
    EXPECT_TRUE(faults.corruptWrite);
    EXPECT_TRUE(faults.corruptWriteFile.empty());
    ASSERT_TRUE(rtusim::ParseFault("corrupt-write=zImage", &faults, &error)) << error;
    EXPECT_EQ(faults.corruptWriteFile, "zImage");
    for (const char* bad : {"no-cmd=", "corrupt-write=", "no-cmd"}) {
        EXPECT_FALSE(rtusim::ParseFault(bad, &faults, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
