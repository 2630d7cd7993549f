// The simulated board driven from the station's side of its pseudo-terminal, byte by byte.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "LoopbackTftpServer.h"
#include "Pty.h"
#include "RtuSimulator.h"
#include "ScratchDir.h"
#include "StationEnd.h"
#include "TestBytes.h"

using rtusim::RtuSimulator;

namespace {

// SYN, the byte the board sends when it is ready for a command line and again when a command ends
// well; every command helper here waits for it.
constexpr char kSyn = '\x16';
// CAN, which ends a command that failed; a reply ends with either this byte or kSyn.
constexpr char kCan = '\x18';

// Copies the bytes one to one, so flash or RAM contents can be compared against a std::string
// payload and a mismatch prints as text.
std::string AsText(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Fixture owning a scratch directory, one simulated board and the station's end of its terminal;
// Boot must run before any other helper uses sim_ or link_.
class SimBoard : public ::testing::Test {
protected:
    void Boot(rtusim::SimOptions options = {})
    {
        // The board's state directory lies inside this test's scratch directory, so its flash and
        // environment files start fresh for every test.
        options.stateDir = dir_.Path() / "board";
        // A time-out left at 5000 ms is cut to 300 ms with one retry, so fetches from a silent
        // server fail within a test's time; any other value a test sets, such as 60000, is kept as
        // given.
        if (options.tftpTimeoutMs == 5000) {
            options.tftpTimeoutMs = 300;
            options.tftpRetries = 1;
        }
        sim_ = std::make_unique<RtuSimulator>(options);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        // Opened only after Start, because SlavePath names the terminal Start created.
        link_ = std::make_unique<StationEnd>(sim_->SlavePath());
        ASSERT_TRUE(link_->Valid());
    }
    void BootToPrompt(rtusim::SimOptions options = {})
    {
        Boot(std::move(options));
        // CatchBanner keeps typing keys until the board shows its banner, which stops the autoboot
        // and leaves the board at its prompt.
        const std::string banner = link_->CatchBanner();
        ASSERT_NE(banner.find("U-Boot> "), std::string::npos) << banner;
    }
    // Runs one command through the full handshake and fails the test unless the board first
    // answered SOH and then ended the command with SYN rather than CAN or silence.
    void Ok(const std::string& line)
    {
        const HandshakeReply reply = link_->Command(line);
        ASSERT_TRUE(reply.ready) << line;
        ASSERT_EQ(reply.end, kSyn) << line << "\n" << reply.text;
    }

    CScratchDir dir_;
    std::unique_ptr<RtuSimulator> sim_;
    std::unique_ptr<StationEnd> link_;
};

TEST_F(SimBoard, BannerComesOnTheStationsKeysAndFitsTheStationsBuffer)
{
    Boot();
    const std::string banner = link_->CatchBanner();
    ASSERT_NE(banner.find("U-Boot"), std::string::npos) << banner;
    // The station keeps at most 511 bytes while it looks for the banner, and drops all it
    // has when a read would pass that: the whole boot text must stay below it, its "Y"
    // characters not echoed behind it.
    EXPECT_LT(banner.size(), 512U);
    // CatchBanner sends "Y" keys the whole time, so a 'Y' in the text would mean the board echoed
    // them.
    EXPECT_EQ(banner.find('Y'), std::string::npos);
    EXPECT_NE(banner.find("Hit any key to stop autoboot"), std::string::npos);
    EXPECT_NE(banner.find("U-Boot> "), std::string::npos);

    // The station's carriage return after the banner brings the prompt back; commands work.
    link_->Send("\r");
    EXPECT_NE(link_->ReadUntil("U-Boot> ").find("U-Boot> "), std::string::npos);
    // A command goes through after the extra carriage return, showing the board's line state was
    // not upset by it.
    Ok("setenv serverip 192.168.100.1");
}

// Here the test creates the terminal pair and the board works only on the master descriptor it is
// given, so it has no slave path of its own and the station opens the pair's slave instead.
TEST(SimBoardOnAGivenTerminal, RunsOnTheMasterATestMade)
{
    CScratchDir dir;
    CPty pty;
    ASSERT_TRUE(pty.Valid());
    rtusim::SimOptions options;
    options.stateDir = dir.Path() / "board";
    RtuSimulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.StartOnMaster(pty.MasterFd(), &error)) << error;
    EXPECT_TRUE(sim.SlavePath().empty());
    StationEnd station(pty.SlavePath());
    ASSERT_NE(station.CatchBanner().find("U-Boot> "), std::string::npos);
    EXPECT_EQ(station.Command("setenv ipaddr 10.0.0.2").end, kSyn);
    // The station's command reaches the board's running environment over the terminal the test
    // supplied.
    EXPECT_EQ(sim.RunningEnv()["ipaddr"], "10.0.0.2");
}

TEST_F(SimBoard, SetenvTakesTheRestOfTheLineAndSaveenvSurvivesAPowerCycle)
{
    BootToPrompt();
    Ok("setenv serverip 127.0.0.1");
    Ok("setenv ipaddr 192.168.100.128");
    Ok("setenv bootargs  ethaddr0=02:00:00:00:00:01");  // an empty plan text leaves two blanks
    // Setting bootargs a second time replaces the value, and the double blank inside the text is
    // kept as typed.
    Ok("setenv bootargs console=ttyS0,115200 root=/dev/mtdblock3  rw ethaddr0=02:00:00:00:00:01");
    Ok("setenv stdin");  // no value: the variable goes
    // setenv changes only the running environment; nothing is saved until saveenv.
    EXPECT_TRUE(sim_->SavedEnv().empty());

    const HandshakeReply save = link_->Command("saveenv");
    ASSERT_EQ(save.end, kSyn);
    EXPECT_NE(save.text.find("Saving Environment"), std::string::npos);

    rtusim::EnvMap saved = sim_->SavedEnv();
    EXPECT_EQ(saved["serverip"], "127.0.0.1");
    EXPECT_EQ(saved["ipaddr"], "192.168.100.128");
    EXPECT_EQ(saved["bootargs"], "console=ttyS0,115200 root=/dev/mtdblock3  rw ethaddr0=02:00:00:00:00:01");
    EXPECT_EQ(saved.count("stdin"), 0U);

    // Set after the save: lost with the power.
    Ok("setenv ethaddr 02:00:00:00:00:09");
    // A power cycle reloads the running environment from the saved copy, so ethaddr, set after
    // saveenv, is gone.
    sim_->PowerCycle();
    const std::string banner = link_->CatchBanner();
    EXPECT_EQ(banner.find("bad CRC"), std::string::npos) << "a saved environment is used";
    EXPECT_EQ(sim_->RunningEnv(), saved);

    // The board's command log outlives the power cycle: its first entry is the first setenv and
    // its last is the command sent just before the cut.
    const std::vector<std::string> commands = sim_->Commands();
    ASSERT_GE(commands.size(), 2U);
    EXPECT_EQ(commands[0], "setenv serverip 127.0.0.1");
    EXPECT_EQ(commands.back(), "setenv ethaddr 02:00:00:00:00:09");
}

// One parameter set for the fetch test: the block size the loopback server agrees to, and how many
// bytes the served file holds.
struct FetchCase {
    const char* name;
    std::size_t grantBlockSize;  // 0: a server that ignores the options
    std::size_t fileSize;
};

// Uses the SimBoard fixture with each FetchCase in turn.
class SimBoardFetch : public SimBoard, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(SimBoardFetch, TftpLoadsTheFileIntoRamAtTheLoadAddress)
{
    const FetchCase& c = GetParam();
    // Random file content, so a misplaced or dropped block shows up in the RAM comparison.
    const std::string file = RandomText(c.fileSize, 7);
    LoopbackTftpServer server({{"zImage", file}}, {c.grantBlockSize});
    rtusim::SimOptions options;
    options.tftpPort = server.Port();
    BootToPrompt(options);
    Ok("setenv serverip 127.0.0.1");
    Ok("setenv ipaddr 192.168.100.128");

    const HandshakeReply reply = link_->Command("tftp 0x20008000 zImage");
    ASSERT_EQ(reply.end, kSyn) << reply.text;
    // The transferred count is printed in decimal, while the filesize variable below is
    // hexadecimal.
    EXPECT_NE(reply.text.find("Bytes transferred = " + std::to_string(c.fileSize)), std::string::npos) << reply.text;
    // A fetch sends no ACK or ENQ progress bytes; only cp.b and nand write do.
    EXPECT_EQ(reply.acks + reply.enqs, 0);
    EXPECT_EQ(AsText(sim_->ReadRam(0x20008000U, file.size())), file);
    // filesize is written as lower-case hex with no prefix: 3 * 8192 + 100 = 24676 bytes gives
    // "6064", and the empty file gives "0".
    EXPECT_EQ(sim_->RunningEnv()["filesize"], (std::ostringstream() << std::hex << c.fileSize).str());
    // The server's own count confirms it saw the transfer end, waiting up to 10 s for that.
    EXPECT_TRUE(server.WaitCompleted(1, 10000));
    EXPECT_EQ(server.CompletedTransfers(), 1);

    // The request as U-Boot words it.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1U);
    // The request always asks for a 5 s time-out and 1468-byte blocks, whatever the server then
    // grants.
    EXPECT_EQ(requests[0], (std::vector<std::string>{"zImage", "octet", "timeout", "5", "blksize", "1468"}));
}

// Granted8192 needs four DATA blocks, the last holding 100 bytes; 2 * 8192 needs two full blocks
// and then an empty third; 2936 + 5 is two 1468-byte blocks and a 5-byte one; the empty file is a
// single empty block; with options ignored, 1500 bytes take three blocks at TFTP's default 512
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SimBoardFetch,
    ::testing::Values(FetchCase{"Granted8192", 8192, 3 * 8192 + 100},
                      FetchCase{"WholeBlocksEndWithAnEmptyOne", 8192, 2 * 8192},
                      FetchCase{"Granted1468", 1468, 2936 + 5},
                      FetchCase{"EmptyFile", 8192, 0},
                      FetchCase{"NoOptions512", 0, 1500}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SimBoard, FailedFetchesAnswerCan)
{
    LoopbackTftpServer server({{"zImage", "x"}}, {});
    rtusim::SimOptions options;
    options.tftpPort = server.Port();
    BootToPrompt(options);

    HandshakeReply reply = link_->Command("tftp 0x20008000 zImage");
    // With no ipaddr set, the fetch is refused before any packet is sent and the error text names
    // the missing variable.
    EXPECT_EQ(reply.end, kCan) << "no ipaddr yet";
    EXPECT_NE(reply.text.find("ipaddr"), std::string::npos);

    Ok("setenv ipaddr 192.168.100.128");
    Ok("setenv serverip 127.0.0.1");
    reply = link_->Command("tftp 0x20008000 missing.bin");
    EXPECT_EQ(reply.end, kCan);
    // The server's "file not found" error ends the fetch at once with CAN.
    EXPECT_NE(reply.text.find("File not found"), std::string::npos) << reply.text;

    // A server that never answers: the board gives up after its retries.
    Ok("setenv serverip 127.0.0.2");
    reply = link_->Command("tftp 0x20008000 zImage");
    EXPECT_EQ(reply.end, kCan);
    EXPECT_NE(reply.text.find("Retry count exceeded"), std::string::npos) << reply.text;

    // Never onto a real network.
    Ok("setenv serverip 192.0.2.10");
    reply = link_->Command("tftp 0x20008000 zImage");
    // Only the CAN is checked here; the text of the refusal is not.
    EXPECT_EQ(reply.end, kCan);

    // A load address outside the RAM.
    Ok("setenv serverip 127.0.0.1");
    // 0x30000000 lies outside the board's RAM, so the fetch is refused even though the server
    // holds the file.
    reply = link_->Command("tftp 0x30000000 zImage");
    EXPECT_EQ(reply.end, kCan);
}

TEST_F(SimBoard, EraseAndCopyProgramNorAsRealFlashDoes)
{
    const std::string first = RandomText(0x1234, 1);
    const std::string second = RandomText(0x1234, 2);
    LoopbackTftpServer server({{"a.bin", first}, {"b.bin", second}}, {});
    rtusim::SimOptions options;
    options.tftpPort = server.Port();
    BootToPrompt(options);
    Ok("setenv serverip 127.0.0.1");
    Ok("setenv ipaddr 192.168.100.128");

    // 0x80000 bytes erased as four sectors means each sector is 0x20000 bytes.
    const HandshakeReply erase = link_->Command("erase 10000000 +0x80000");
    ASSERT_EQ(erase.end, kSyn);
    EXPECT_NE(erase.text.find("Erased 4 sectors"), std::string::npos) << erase.text;
    EXPECT_EQ(AsText(sim_->ReadNor(0x10000000U, 0x80000)), std::string(0x80000, '\xFF'));

    Ok("tftp 0x20008000 a.bin");
    // Addresses without "0x" are still read as hex; 0x1234 = 4660 bytes is one full 4096-byte
    // piece and a 564-byte piece, hence two ACKs.
    HandshakeReply copy = link_->Command("cp.b 20008000 10020000 0x1234");
    ASSERT_EQ(copy.end, kSyn);
    EXPECT_EQ(copy.acks, 2) << "one ACK per 4096 bytes, the short last piece too";
    EXPECT_EQ(AsText(sim_->ReadNor(0x10020000U, first.size())), first);
    // The byte just past the copied length keeps its erased value 0xFF.
    EXPECT_EQ(sim_->ReadNor(0x10020000U + 0x1234, 1), std::vector<std::uint8_t>{0xFF});

    // A copy onto flash that was not erased can only clear bits.
    Ok("tftp 0x20008000 b.bin");
    // The length "1234" without a prefix is again hex, the same 4660 bytes as before.
    copy = link_->Command("cp.b 0x20008000 0x10020000 1234");
    ASSERT_EQ(copy.end, kSyn);
    // Programming NOR can only turn 1 bits into 0, so the result is the bitwise AND of the old and
    // new bytes.
    std::string anded = first;
    for (std::size_t i = 0; i < anded.size(); ++i) {
        anded[i] = static_cast<char>(first[i] & second[i]);
    }
    EXPECT_EQ(AsText(sim_->ReadNor(0x10020000U, anded.size())), anded);

    // The other erase forms the stages send.
    Ok("erase 0x10100000 +0x250000");
    Ok("erase 10400000 +C00000");
    // An end address is inclusive: 0x10000000 to 0x1001ffff is exactly the first 0x20000-byte
    // sector, so the data at 0x10020000 in the second sector survives.
    Ok("erase 10000000 1001ffff");
    EXPECT_EQ(AsText(sim_->ReadNor(0x10020000U, anded.size())), anded) << "outside the last erase";

    // The flash files keep it for an operator to inspect.
    std::ifstream nor(RtuSimulator::NorFile(dir_.Path() / "board"), std::ios::binary);
    nor.seekg(0x20000);
    std::string onDisk(anded.size(), '\0');
    nor.read(onDisk.data(), static_cast<std::streamsize>(onDisk.size()));
    EXPECT_EQ(onDisk, anded);
}

TEST_F(SimBoard, BadFlashCommandsAnswerCanAndLeaveTheFlash)
{
    BootToPrompt();
    struct Bad {
        const char* line;
        const char* says;
    };
    // Each bad line and a piece of its error text: an unaligned start, an end that is not the last
    // byte of a sector (0x10000 bytes is half a sector), a RAM address, a range running off the
    // flash, a missing length, a zero length, a copy running off the flash, an unreadable address,
    // a NAND length that is not a whole number of blocks, an unaligned NAND page, a NAND range off
    // the device and an unknown command.
    for (const Bad& bad : {Bad{"erase 10000001 +0x1000", "sector boundary"},
                           Bad{"erase 10000000 1000ffff", "sector boundary"},
                           Bad{"erase 20000000 +0x1000", "not in flash"},
                           Bad{"erase 10f00000 +0x200000", "not in flash"},
                           Bad{"erase 10000000", "Usage"},
                           Bad{"cp.b 20008000 10000000 0", "Zero length"},
                           Bad{"cp.b 20008000 10ff0000 0x20000", "outside"},
                           Bad{"cp.b 20008000 zz 0x10", "Usage"},
                           Bad{"nand erase 0x80001 0x80000", "multiples"},
                           Bad{"nand write 0x20008000 0x80001 0x800", "page aligned"},
                           Bad{"nand write 0x20008000 0x7ffff000 0x2000", "outside"},
                           Bad{"frobnicate 1 2", "Unknown command 'frobnicate'"}}) {
        const HandshakeReply reply = link_->Command(bad.line);
        EXPECT_EQ(reply.end, kCan) << bad.line;
        EXPECT_NE(reply.text.find(bad.says), std::string::npos) << bad.line << ": " << reply.text;
    }
    // Fresh flash reads as 0xFF, so this shows that none of the rejected commands programmed
    // anything.
    EXPECT_EQ(AsText(sim_->ReadNor(0x10000000U, 0x40000)), std::string(0x40000, '\xFF'));
    // No rejected command wrote the environment file either.
    EXPECT_FALSE(std::filesystem::exists(RtuSimulator::EnvFile(dir_.Path() / "board")));
}

TEST_F(SimBoard, NandWriteSendsOneEnqPerPage)
{
    // 0x2000 + 100 = 8292 bytes, so the last of the RAM written below is not from the fetched
    // file.
    const std::string image = RandomText(0x2000 + 100, 3);  // not a whole number of pages
    LoopbackTftpServer server({{"test.bin", image}}, {});
    rtusim::SimOptions options;
    options.tftpPort = server.Port();
    BootToPrompt(options);
    Ok("setenv serverip 127.0.0.1");
    Ok("setenv ipaddr 192.168.100.128");
    Ok("tftp 0x20008000 test.bin");
    Ok("nand erase 0x80000 0x80000");

    const HandshakeReply write = link_->Command("nand write 0x20008000 0x80000 0x3000");
    ASSERT_EQ(write.end, kSyn) << write.text;
    // 0x3000 = 12288 bytes is six 2048-byte pages, so six ENQs are expected, and NAND sends no
    // ACKs.
    EXPECT_EQ(write.enqs, 0x3000 / 2048);
    EXPECT_EQ(write.acks, 0);
    // Only the fetched bytes are compared; the rest of the 0x3000 written comes from whatever RAM
    // held.
    EXPECT_EQ(AsText(sim_->ReadNand(0x80000, image.size())), image);
    // 0x7FFFF is the last byte before the written offset 0x80000.
    EXPECT_EQ(sim_->ReadNand(0x7FFFF, 1), std::vector<std::uint8_t>{0xFF}) << "before the region: untouched";

    Ok("nand erase 0x80000 0x80000");
    EXPECT_EQ(AsText(sim_->ReadNand(0x80000, 0x80000)), std::string(0x80000, '\xFF'));
}

// Polls a condition the board's thread makes true, within a bound.
template <typename Condition>
bool WaitFor(Condition condition)
{
    // At most 2000 checks 5 ms apart, so about 10 s, and one last check decides the result.
    for (int i = 0; i < 2000 && !condition(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// What the board sent before its next banner must hold no control byte: the command it
// hung in never finished.
void ExpectSilentUntilPowerCycle(RtuSimulator& sim, StationEnd& link)
{
    // A power cut is the only way out of a hung or silenced command.
    sim.PowerCycle();
    const std::string after = link.CatchBanner();
    // The text before "RomBOOT", the first line of the new boot, is what the old session sent; it
    // must hold no ENQ, ACK, SYN or CAN.
    const std::string before = after.substr(0, after.find("RomBOOT"));
    EXPECT_EQ(before.find_first_of("\x05\x06\x16\x18"), std::string::npos);
    EXPECT_NE(after.find("U-Boot> "), std::string::npos);
}

TEST_F(SimBoard, FaultsAnswerCanOrSilenceChosenCommands)
{
    const std::string image = RandomText(5 * 4096, 4);
    LoopbackTftpServer server({{"zImage", image}}, {});
    rtusim::SimOptions options;
    options.tftpPort = server.Port();
    // The rules match a command by the start of its text: the erase is answered with CAN, the
    // first copy fails with CAN after two progress steps, and the second goes silent after three.
    for (const char* fault : {"can=erase 10400000", "can=cp.b 20008000 10400000@2", "silent=cp.b 20008000 10100000@3"}) {
        std::string error;
        ASSERT_TRUE(rtusim::ParseFault(fault, &options.faults, &error)) << error;
    }
    BootToPrompt(options);
    Ok("setenv serverip 127.0.0.1");
    Ok("setenv ipaddr 192.168.100.128");
    Ok("tftp 0x20008000 zImage");
    // The line uses "0x" prefixes, so it does not start with the rule's text "cp.b 20008000
    // 10400000" and runs normally, writing the first 0x1000 bytes.
    Ok("cp.b 0x20008000 0x10400000 0x1000");  // another text: no rule

    HandshakeReply reply = link_->Command("erase 10400000 +C00000");
    EXPECT_EQ(reply.end, kCan);
    // The 0x1000 bytes copied above are still in place, so the refused erase changed nothing.
    EXPECT_EQ(AsText(sim_->ReadNor(0x10400000U, 0x1000)), image.substr(0, 0x1000)) << "nothing erased";

    reply = link_->Command("cp.b 20008000 10400000 0x5000");
    EXPECT_EQ(reply.end, kCan);
    // 0x5000 would be five pieces; the rule stops the copy with CAN after the second ACK.
    EXPECT_EQ(reply.acks, 2);

    // Silent after three ACKs: three pieces are in the flash, then nothing more comes.
    link_->Send("\x01");
    ASSERT_EQ(link_->ReadUntilAny("\x16", 5000).back(), kSyn);
    link_->Send("cp.b 20008000 10100000 0x5000\n");
    const std::string acks = link_->ReadUntil("\x06\x06\x06");
    EXPECT_EQ(std::count(acks.begin(), acks.end(), '\x06'), 3);
    ExpectSilentUntilPowerCycle(*sim_, *link_);
    // Three 4096-byte pieces were written before the board went quiet, and the fourth piece's area
    // stays erased.
    EXPECT_EQ(AsText(sim_->ReadNor(0x10100000U, 3 * 4096)), image.substr(0, 3 * 4096));
    EXPECT_EQ(AsText(sim_->ReadNor(0x10100000U + 3 * 4096, 4096)), std::string(4096, '\xFF'));
}

TEST_F(SimBoard, AHungCommandNeverFinishesUntilThePowerIsCut)
{
    rtusim::SimOptions options;
    ASSERT_TRUE(rtusim::ParseFault("hang=saveenv", &options.faults, nullptr));
    BootToPrompt(options);
    Ok("setenv ipaddr 10.0.0.1");
    link_->Send("\x01");
    ASSERT_EQ(link_->ReadUntilAny("\x16", 5000).back(), kSyn);
    link_->Send("saveenv\n");
    // Waits until the board has logged saveenv, so the power cut below hits a command already hung
    // rather than one still in the line.
    ASSERT_TRUE(WaitFor([&] { return sim_->Commands().back() == "saveenv"; }));
    ExpectSilentUntilPowerCycle(*sim_, *link_);
    // The hung saveenv never saved, so the saved environment is still empty.
    EXPECT_TRUE(sim_->SavedEnv().empty());
    EXPECT_EQ(sim_->Commands().back(), "saveenv");

    // Hung again, and stopped while hung: Stop still returns.
    link_->Send("\x01");
    ASSERT_EQ(link_->ReadUntilAny("\x16", 5000).back(), kSyn);
    link_->Send("saveenv\n");
    // Stop must return even though the board's thread is inside the hung command.
    sim_->Stop();
    EXPECT_FALSE(sim_->Running());
}

TEST_F(SimBoard, ResetRestartsTheBoardWithItsSavedEnvironment)
{
    BootToPrompt();
    Ok("setenv kept yes");
    Ok("saveenv");
    Ok("setenv lost yes");
    link_->Send("\x01");
    ASSERT_EQ(link_->ReadUntilAny("\x16", 5000).back(), kSyn);
    link_->Send("reset\n");
    // reset ends the session without a SYN or CAN; the board then boots again and shows a new
    // banner.
    const std::string reset = link_->ReadUntil("resetting");
    EXPECT_EQ(reset.find_first_of("\x16\x18"), std::string::npos);
    EXPECT_NE(link_->CatchBanner().find("U-Boot> "), std::string::npos);
    const rtusim::EnvMap env = sim_->RunningEnv();
    // After the reset only the saved variable is present; "lost" was set after saveenv.
    EXPECT_EQ(env.count("kept"), 1U);
    EXPECT_EQ(env.count("lost"), 0U);
}

TEST_F(SimBoard, APowerCutStopsACopyOrAFetchWhereItIs)
{
    rtusim::SimOptions options;
    // Boot keeps this value because it is not 5000, so the fetch below would wait a full minute
    // unless Stop cuts it short.
    options.tftpTimeoutMs = 60000;  // a fetch from a silent server would wait a minute
    ASSERT_TRUE(rtusim::ParseFault("slow-flash=5", &options.faults, nullptr));
    BootToPrompt(options);
    Ok("erase 10000000 +0x40000");
    link_->Send("\x01");
    ASSERT_EQ(link_->ReadUntilAny("\x16", 5000).back(), kSyn);
    link_->Send("cp.b 20008000 10000000 0x40000\n");
    // Two ACKs show the copy is under way before the power is cut.
    link_->ReadUntil("\x06\x06");
    sim_->PowerCycle();
    const std::string after = link_->CatchBanner();
    const std::string before = after.substr(0, after.find("RomBOOT"));
    EXPECT_EQ(before.find_first_of("\x16\x18"), std::string::npos);
    // The full copy would send 0x40000 / 4096 = 64 ACKs; fewer show that the cut stopped it part
    // way.
    EXPECT_LT(std::count(before.begin(), before.end(), '\x06'), 64) << "the copy did not run to its end";

    Ok("setenv ipaddr 192.168.100.128");
    Ok("setenv serverip 127.0.0.2");  // nobody answers there
    link_->Send("\x01");
    ASSERT_EQ(link_->ReadUntilAny("\x16", 5000).back(), kSyn);
    link_->Send("tftp 0x20008000 zImage\n");
    link_->ReadUntil("Loading: ");
    sim_->Stop();  // returns without waiting for the fetch's time-out
    EXPECT_FALSE(sim_->Running());
}

TEST_F(SimBoard, NoBannerAndNoSynFaults)
{
    rtusim::FaultSettings noBanner;
    noBanner.noBanner = true;
    rtusim::SimOptions options;
    options.faults = noBanner;
    Boot(options);
    // A bounded wait: the board shows only its ROM line and takes no command.
    const std::string boot = link_->CatchBanner(1000);
    EXPECT_EQ(boot.find("U-Boot"), std::string::npos);
    EXPECT_NE(boot.find("RomBOOT"), std::string::npos);
    link_->Send("\x01");
    // With no banner the board never reaches its prompt, so SOH gets no SYN within 300 ms.
    EXPECT_EQ(link_->ReadUntilAny("\x16", 300).find(kSyn), std::string::npos);

    rtusim::FaultSettings noSyn;
    noSyn.ignoreSoh = true;
    // The new faults are set before the power cycle; after it the banner and prompt appear but SOH
    // is still not answered.
    sim_->SetFaults(noSyn);
    sim_->PowerCycle();
    EXPECT_NE(link_->CatchBanner().find("U-Boot> "), std::string::npos);
    link_->Send("\x01");
    EXPECT_EQ(link_->ReadUntilAny("\x16", 300).find(kSyn), std::string::npos);

    // With the faults cleared and a new boot, the handshake works again.
    sim_->SetFaults({});
    sim_->PowerCycle();
    link_->CatchBanner();
    Ok("setenv a b");
}

TEST_F(SimBoard, StrayTextComesBeforeEachSyn)
{
    rtusim::SimOptions options;
    ASSERT_TRUE(rtusim::ParseFault("stray-text", &options.faults, nullptr));
    ASSERT_TRUE(rtusim::ParseFault("slow-flash=1", &options.faults, nullptr));
    BootToPrompt(options);
    link_->Send("\x01");
    const std::string ready = link_->ReadUntilAny("\x16");
    // The stray text comes immediately before the SYN, with nothing else in the ready reply.
    EXPECT_EQ(ready, std::string(RtuSimulator::kStrayText) + kSyn);
    link_->Send("erase 10000000 +0x40000\n");
    const std::string done = link_->ReadUntilAny("\x16\x18");
    // The SYN that ends the erase is preceded by the stray text too.
    EXPECT_NE(done.find(std::string(RtuSimulator::kStrayText) + kSyn), std::string::npos) << done;
}

TEST(SimFaults, FaultTextsParse)
{
    rtusim::FaultSettings faults;
    std::string error;
    EXPECT_TRUE(rtusim::ParseFault("silent=nand write@7", &faults, &error));
    ASSERT_EQ(faults.rules.size(), 1U);
    EXPECT_EQ(faults.rules[0].kind, rtusim::FaultRule::Kind::Silent);
    // The prefix is everything before the last "@", and the number after it is the progress count.
    EXPECT_EQ(faults.rules[0].prefix, "nand write");
    EXPECT_EQ(faults.rules[0].afterProgress, 7U);
    EXPECT_TRUE(rtusim::ParseFault("hang=tftp 0x20008000 a@b", &faults, &error));
    // An "@" followed by something other than a number stays part of the prefix.
    EXPECT_EQ(faults.rules[1].prefix, "tftp 0x20008000 a@b");
    // Rejected: no kind and no "=", a non-numeric flash value, an empty count after "@", and an
    // unknown kind; each sets a non-empty error.
    for (const char* bad : {"nonsense", "slow-flash=x", "can=cp.b@", "explode=1"}) {
        EXPECT_FALSE(rtusim::ParseFault(bad, &faults, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
