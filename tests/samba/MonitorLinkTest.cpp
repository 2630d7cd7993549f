// The boot-ROM automation object against a scripted monitor on a pseudo-terminal: the test
// plays the ROM on the master side, the object under test runs its call on a thread.
#include "samba/At91BootDll.h"
#include "samba/Xmodem.h"

#include "Pty.h"
#include "ScratchDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kPeerMs = 5000; // bound of every wait of the scripted monitor

// Views the bytes as a std::string so that EXPECT_EQ can compare them with the text read from the
// pty and print a readable difference.
std::string Bytes(std::span<const std::uint8_t> data)
{
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// Lays the value out as the 4-byte little-endian answer the scripted monitor sends to a "w...,4#"
// read. For example, 0x819A05A1 becomes the bytes A1 05 9A 81.
std::string Word(std::uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// Makes data that is not uniform, so a byte in the wrong place shows up. It wraps modulo 256: i =
// 37 gives 262, which is stored as 6.
std::vector<std::uint8_t> Pattern(std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

// Keeps the tests quick. Every bound is a few seconds at most, and polling runs every 1 ms.
MonitorTiming ShortTiming()
{
    MonitorTiming t;
    t.connectMs = 2000;
    t.replyMs = 2000;
    t.goMs = 5000;
    t.pollMs = 1;
    return t;
}

// A monitor on a pty and the object linked to it. usb: the port is reached through a link
// named like the ROM's USB device.
class MonitorPeer {
public:
    // Timing is set before OpenLink, which must already use it. OpenLink runs on its own thread
    // because it blocks until the monitor answers; meanwhile this thread plays the ROM's side of
    // the opening exchange. dir_ is declared before pty_, so the directory for the USB-named
    // symlink exists here and outlives the link.
    explicit MonitorPeer(bool usb = false, MonitorTiming timing = ShortTiming()) : pty_(std::make_unique<CPty>())
    {
        samba_.SetTiming(timing);
        port_ = pty_->SlavePath();
        if (usb) {
            port_ = (dir_.Path() / "ttyACM-rom").string();
            std::filesystem::create_symlink(pty_->SlavePath(), port_);
        }
        auto opened = std::async(std::launch::async, [this] {
            std::int32_t h = 0;
            samba_.OpenLink(port_.c_str(), &h);
            return h;
        });
        EXPECT_EQ(pty_->ReadExactly(1, kPeerMs), "#");
        pty_->Write("\n\r>");
        EXPECT_EQ(pty_->ReadExactly(2, kPeerMs), "N#");
        pty_->Write("\n\r");
        // Joins the opening thread. When the exchange fails, h is left at 0, which the tests check
        // through Handle().
        handle_ = opened.get();
    }
    // pty_ may already be gone after Unplug, so CloseLink must cope with a hung-up link.
    ~MonitorPeer() { samba_.CloseLink(handle_); }

    CPty& Rom() { return *pty_; }
    // Destroying the CPty closes the master side, which the object sees as the far end hanging up.
    void Unplug() { pty_.reset(); }
    CAt91BootDll& Samba() { return samba_; }
    std::int32_t Handle() const { return handle_; }

    // Runs call on a thread while the test plays the monitor; returns the call's error value.
    std::future<std::int32_t> Call(std::function<std::int32_t(CAt91BootDll&, std::int32_t)> call)
    {
        // The returned future comes from std::async, so its destructor waits for the call to
        // finish. Tests declare it after the peer, so the call ends before the peer is torn down.
        return std::async(std::launch::async, [this, call] { return call(samba_, handle_); });
    }

private:
    CScratchDir dir_;
    std::unique_ptr<CPty> pty_;
    CAt91BootDll samba_;
    std::string port_;
    std::int32_t handle_ = 0;
};

std::int32_t ReadWordCall(CAt91BootDll& s, std::int32_t h, std::uint32_t address, std::uint32_t* value)
{
    // Starts at -1, so an error value the call never writes cannot pass for kOk.
    std::int32_t e = -1;
    s.ReadWord(h, value, address, &e);
    return e;
}

std::int32_t WriteBlockCall(CAt91BootDll& s, std::int32_t h, std::uint32_t address, const std::vector<std::uint8_t>& data)
{
    std::int32_t e = -1;
    s.WriteBlock(h, address, data.data(), static_cast<std::uint32_t>(data.size()), &e);
    return e;
}

std::int32_t GoCall(CAt91BootDll& s, std::int32_t h, std::uint32_t address)
{
    std::int32_t e = -1;
    s.Go(h, address, &e);
    return e;
}

} // namespace

// 0x31C3 is the standard check value of the CRC-16 used by XMODEM-CRC for "123456789". A frame is
// SOH, the block number and its complement (0xFF and 0x00), then 128 data bytes. Here that is 100
// bytes of data and 28 zeros at indices 103 to 130, followed by the CRC of the data field, high
// byte first, at 131 and 132.
TEST(Xmodem, CrcAndFrame)
{
    const std::string check = "123456789";
    EXPECT_EQ(Xmodem::Crc16(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(check.data()), 9)),
              0x31C3);
    const std::vector<std::uint8_t> data = Pattern(100);
    const auto frame = Xmodem::Frame(0xFF, data);
    EXPECT_EQ(frame[0], Xmodem::kSoh);
    EXPECT_EQ(frame[1], 0xFF);
    EXPECT_EQ(frame[2], 0x00);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), frame.begin() + 3));
    EXPECT_TRUE(std::all_of(frame.begin() + 103, frame.begin() + 131, [](std::uint8_t b) { return b == 0; }));
    const std::uint16_t crc = Xmodem::Crc16(std::span<const std::uint8_t>(frame.data() + 3, 128));
    EXPECT_EQ(frame[131], crc >> 8);
    EXPECT_EQ(frame[132], crc & 0xFF);
}

// WriteWord takes the value before the address, but the command text puts the address first. Both
// are in uppercase hex without leading zeros, so a value of 0 is sent as "0".
TEST(MonitorLink, OpensInNonInteractiveModeAndSendsTheCommandTexts)
{
    MonitorPeer rom;
    ASSERT_NE(rom.Handle(), 0);
    std::int32_t e = -1;
    rom.Samba().WriteWord(rom.Handle(), 0xC0080405, 0x20000004, &e);
    EXPECT_EQ(e, SambaError::kOk);
    // "W", 8 address digits, ",", 8 value digits and "#" make 19 characters.
    EXPECT_EQ(rom.Rom().ReadExactly(19, kPeerMs), "W20000004,C0080405#");
    rom.Samba().WriteWord(rom.Handle(), 0, 0x300004, &e);
    EXPECT_EQ(rom.Rom().ReadExactly(10, kPeerMs), "W300004,0#");

    std::uint32_t value = 0;
    // ReadWord blocks until the 4-byte answer arrives, so it runs on the peer's thread while this
    // thread answers.
    auto read = rom.Call([&](CAt91BootDll& s, std::int32_t h) { return ReadWordCall(s, h, 0xFFFFF240, &value); });
    EXPECT_EQ(rom.Rom().ReadExactly(12, kPeerMs), "wFFFFF240,4#");
    rom.Rom().Write(Word(0x819A05A1));
    EXPECT_EQ(read.get(), SambaError::kOk);
    EXPECT_EQ(value, 0x819A05A1u);
}

// 300 bytes appear as 0x12C in the command. They fill three 128-byte blocks, 384 bytes in all, and
// the last block is padded with 84 zeros. The monitor's "C" asks for CRC mode, and an EOT,
// answered with ACK, ends the transfer.
TEST(MonitorLink, UartBlockWriteByXmodemCrcWithResendAfterNak)
{
    MonitorPeer rom;
    const std::vector<std::uint8_t> data = Pattern(300);
    auto write = rom.Call([&](CAt91BootDll& s, std::int32_t h) { return WriteBlockCall(s, h, 0x300000, data); });
    EXPECT_EQ(rom.Rom().ReadExactly(12, kPeerMs), "S300000,12C#");
    rom.Rom().Write("C");
    std::string received;
    for (int block = 1; block <= 3; ++block) {
        std::string frame = rom.Rom().ReadExactly(Xmodem::kFrame, kPeerMs);
        ASSERT_EQ(frame.size(), Xmodem::kFrame);
        if (block == 2) {
            // The first copy of block 2 is refused: the same frame must come again.
            rom.Rom().Write(std::string(1, static_cast<char>(Xmodem::kNak)));
            EXPECT_EQ(rom.Rom().ReadExactly(Xmodem::kFrame, kPeerMs), frame);
        }
        // Block numbers start at 1; the byte after each is its complement, 255 minus the number.
        EXPECT_EQ(static_cast<std::uint8_t>(frame[1]), block);
        EXPECT_EQ(static_cast<std::uint8_t>(frame[2]), 255 - block);
        const auto* payload = reinterpret_cast<const std::uint8_t*>(frame.data() + 3);
        const std::uint16_t crc = Xmodem::Crc16(std::span<const std::uint8_t>(payload, 128));
        EXPECT_EQ(static_cast<std::uint8_t>(frame[131]), crc >> 8);
        EXPECT_EQ(static_cast<std::uint8_t>(frame[132]), crc & 0xFF);
        received += frame.substr(3, 128);
        rom.Rom().Write(std::string(1, static_cast<char>(Xmodem::kAck)));
    }
    EXPECT_EQ(rom.Rom().ReadExactly(1, kPeerMs), std::string(1, static_cast<char>(Xmodem::kEot)));
    rom.Rom().Write(std::string(1, static_cast<char>(Xmodem::kAck)));
    EXPECT_EQ(write.get(), SambaError::kOk);
    EXPECT_EQ(received.substr(0, 300), Bytes(data));
    EXPECT_EQ(received.substr(300), std::string(84, '\0'));
}

TEST(MonitorLink, UartBlockWriteEndsOnCanOrOnRefusals)
{
    struct Case {
        const char* name;
        std::string answer; // the monitor's answer to every copy of block 1
        std::int32_t error;
    };
    const Case cases[] = {{"CAN", std::string(1, static_cast<char>(Xmodem::kCan)), SambaError::kCancelled},
                          {"NAK each time", std::string(1, static_cast<char>(Xmodem::kNak)), SambaError::kRejected}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorTiming timing = ShortTiming();
        // With 3 tries, a block refused three times ends the write; a CAN ends it after the first
        // copy.
        timing.blockTries = 3;
        MonitorPeer rom(false, timing);
        const std::vector<std::uint8_t> data = Pattern(200);
        auto write = rom.Call([&](CAt91BootDll& s, std::int32_t h) { return WriteBlockCall(s, h, 0x300000, data); });
        // 200 bytes appear as 0xC8 in the command.
        EXPECT_EQ(rom.Rom().ReadExactly(11, kPeerMs), "S300000,C8#");
        rom.Rom().Write("C");
        const int copies = c.error == SambaError::kRejected ? 3 : 1;
        for (int i = 0; i < copies; ++i) {
            EXPECT_EQ(rom.Rom().ReadExactly(Xmodem::kFrame, kPeerMs).size(), Xmodem::kFrame);
            rom.Rom().Write(c.answer);
        }
        EXPECT_EQ(write.get(), c.error);
        // After CAN or the last refusal, no further frame or EOT may be sent.
        EXPECT_EQ(rom.Rom().Pending(), 0u) << "nothing more after the transfer ended";
    }
}

TEST(MonitorLink, UsbBlockWriteIsRawInPiecesOf32KiB)
{
    // The link is named like the ROM's USB device, so the block goes out raw, without XMODEM
    // framing.
    MonitorPeer rom(true);
    const std::vector<std::uint8_t> data = Pattern(40000);
    auto write = rom.Call([&](CAt91BootDll& s, std::int32_t h) { return WriteBlockCall(s, h, 0x20000000, data); });
    // 40000 bytes are sent in pieces of at most 0x8000 (32768). The second piece starts at
    // 0x20000000 + 0x8000 = 0x20008000 and holds 40000 - 32768 = 7232 = 0x1C40 bytes.
    EXPECT_EQ(rom.Rom().ReadExactly(15, kPeerMs), "S20000000,8000#");
    std::string got = rom.Rom().ReadExactly(32768, kPeerMs);
    EXPECT_EQ(rom.Rom().ReadExactly(15, kPeerMs), "S20008000,1C40#");
    got += rom.Rom().ReadExactly(40000 - 32768, kPeerMs);
    EXPECT_EQ(write.get(), SambaError::kOk);
    EXPECT_EQ(got, Bytes(data));
}

TEST(MonitorLink, GoReturnsWhenTheAppletHasFinished)
{
    // UART: the command word is read, G sent, trace text and the 0x06 come, the command word
    // must then hold the complement. USB: the command word is read until it does.
    for (const bool usb : {false, true}) {
        for (const bool finished : {true, false}) {
            SCOPED_TRACE(std::string(usb ? "usb" : "uart") + (finished ? " finished" : " not finished"));
            MonitorTiming timing = ShortTiming();
            timing.goMs = finished ? 5000 : 1000; // the unfinished run polls until its budget ends
            MonitorPeer rom(usb, timing);
            auto go = rom.Call([](CAt91BootDll& s, std::int32_t h) { return GoCall(s, h, 0x20000000); });
            // The word at the start address + 4 is read before G. The applet is finished once that
            // word holds the complement of this first value: 0x13 becomes 0xFFFFFFEC.
            EXPECT_EQ(rom.Rom().ReadExactly(12, kPeerMs), "w20000004,4#");
            rom.Rom().Write(Word(0x13));
            EXPECT_EQ(rom.Rom().ReadExactly(10, kPeerMs), "G20000000#");
            if (!usb) {
                rom.Rom().Write("-I- NAND erase\n\r\x06");
                EXPECT_EQ(rom.Rom().ReadExactly(12, kPeerMs), "w20000004,4#");
                rom.Rom().Write(Word(finished ? ~0x13u : 0x13u));
            } else {
                // Two polls before the applet has written its answer, then the answer.
                for (int poll = 0; poll < 3; ++poll) {
                    EXPECT_EQ(rom.Rom().ReadExactly(12, kPeerMs), "w20000004,4#");
                    rom.Rom().Write(Word(poll == 2 && finished ? ~0x13u : 0x13u));
                    if (!finished && poll == 2) {
                        // Polling goes on until its budget runs out; answer every read.
                        for (;;) {
                            // A short read means the object stopped polling because the 1000 ms
                            // goMs budget ran out.
                            const std::string more = rom.Rom().ReadExactly(12, 1000);
                            if (more.size() < 12)
                                break;
                            rom.Rom().Write(Word(0x13));
                        }
                    }
                }
            }
            EXPECT_EQ(go.get(), finished ? SambaError::kOk : SambaError::kNotFinished);
        }
    }
}

TEST(MonitorLink, EveryWaitIsBounded)
{
    MonitorTiming timing = ShortTiming();
    // These bounds are far below kPeerMs, so a call that waits without bound would make the test
    // fail on kPeerMs or hang.
    timing.replyMs = 30;
    timing.goMs = 60;
    MonitorPeer rom(false, timing);
    std::uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(ReadWordCall(rom.Samba(), rom.Handle(), 0xFFFFF240, &value), SambaError::kNoAnswer);
    EXPECT_EQ(value, 0xDEADBEEFu) << "no word is made up";
    const std::vector<std::uint8_t> data = Pattern(10);
    EXPECT_EQ(WriteBlockCall(rom.Samba(), rom.Handle(), 0x300000, data), SambaError::kNoAnswer) << "no 'C'";
    // G sent, the applet never signals its end.
    auto go = rom.Call([](CAt91BootDll& s, std::int32_t h) { return GoCall(s, h, 0x300000); });
    // ReadUntil skips the text of the two earlier commands, which timed out and were never read
    // from the pty.
    EXPECT_NE(rom.Rom().ReadUntil("w300004,4#", kPeerMs).find("w300004,4#"), std::string::npos);
    rom.Rom().Write(Word(0));
    EXPECT_NE(rom.Rom().ReadUntil("G300000#", kPeerMs).find("G300000#"), std::string::npos);
    EXPECT_EQ(go.get(), SambaError::kNoAnswer);
    std::int32_t e = -1;
    // Handle() + 1 was never handed out by OpenLink.
    rom.Samba().WriteWord(rom.Handle() + 1, 0, 0, &e);
    EXPECT_EQ(e, SambaError::kBadHandle);
}

TEST(MonitorLink, ALinkThatVanishesEndsTheCallAtOnce)
{
    MonitorTiming timing = ShortTiming();
    timing.replyMs = 60000; // far longer than the test may take: only the hang-up can end it
    MonitorPeer rom(false, timing);
    const std::vector<std::uint8_t> data = Pattern(1000);
    auto write = rom.Call([&](CAt91BootDll& s, std::int32_t h) { return WriteBlockCall(s, h, 0x300000, data); });
    // This consumes "S300000,3E8#", the 12-character command for 1000 (0x3E8) bytes.
    rom.Rom().ReadExactly(12, kPeerMs);
    rom.Rom().Write("C");
    EXPECT_EQ(rom.Rom().ReadExactly(Xmodem::kFrame, kPeerMs).size(), Xmodem::kFrame);
    rom.Unplug();
    EXPECT_EQ(write.get(), SambaError::kLinkLost);
}

TEST(MonitorLink, AbortEndsAWaitingCall)
{
    MonitorTiming timing = ShortTiming();
    timing.goMs = 60000;
    MonitorPeer rom(false, timing);
    auto go = rom.Call([](CAt91BootDll& s, std::int32_t h) { return GoCall(s, h, 0x300000); });
    // This consumes the 10-character "w300004,4#" read, which comes before G.
    rom.Rom().ReadExactly(10, kPeerMs);
    rom.Rom().Write(Word(0));
    EXPECT_EQ(rom.Rom().ReadExactly(8, kPeerMs), "G300000#");
    rom.Samba().Abort();
    EXPECT_EQ(go.get(), SambaError::kAborted);
    // Resume is called after Abort, before the peer closes the link in its destructor.
    rom.Samba().Resume();
}

TEST(At91BootDll, OpenLinkGivesHandleZeroForAPortInUseOrMissing)
{
    CPty pty;
    CSerial holder;
    // CSerial holds the port exclusively, so OpenLink on the same device cannot open it and gives
    // handle 0.
    ASSERT_EQ(holder.Open(pty.SlavePath(), 115200, 8, 0, 0), 1);
    CAt91BootDll samba;
    std::int32_t handle = -1;
    samba.OpenLink(pty.SlavePath().c_str(), &handle);
    EXPECT_EQ(handle, 0);
    samba.OpenLink("/dev/kelvane-no-such-port", &handle);
    EXPECT_EQ(handle, 0);
    samba.CloseLink(0); // passed over
}

TEST(At91BootDll, ScanDevicesListsTheRomsUsbDevices)
{
    // A sysfs tree: ttyACM0 is the ROM (03eb:6124), ttyACM1 another CDC device.
    CScratchDir root;
    namespace fs = std::filesystem;
    // Builds the layout the scan reads. class/tty/<tty>/device links to the USB interface
    // directory 1-1:1.0, and its parent 1-1 holds idVendor and idProduct. ttyS0 has no device link
    // at all.
    auto device = [&](const char* tty, const char* vendor, const char* product) {
        const fs::path usb = root.Path() / "devices" / tty / "1-1";
        fs::create_directories(usb / "1-1:1.0");
        std::ofstream(usb / "idVendor") << vendor << "\n";
        std::ofstream(usb / "idProduct") << product << "\n";
        fs::create_directories(root.Path() / "class" / "tty" / tty);
        fs::create_directory_symlink(usb / "1-1:1.0", root.Path() / "class" / "tty" / tty / "device");
    };
    device("ttyACM0", "03eb", "6124");
    device("ttyACM1", "2341", "0043");
    fs::create_directories(root.Path() / "class" / "tty" / "ttyS0");

    std::array<std::array<char, CAt91BootDll::kListEntrySize>, CAt91BootDll::kListEntries> buffers{};
    std::array<char*, CAt91BootDll::kListEntries> list{};
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Filled with 'x' so that any entry the scan does not write fails the check for an empty
        // string.
        buffers[i].fill('x');
        list[i] = buffers[i].data();
    }
    CAt91BootDll samba;
    samba.SetSysfsRoot(root.Path().string());
    samba.ScanDevices(list.data());
    EXPECT_STREQ(list[0], "/dev/ttyACM0");
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_STREQ(list[i], "");

    // Only names of the ttyACM form count as USB links, with or without /dev; ttyUSB and COM names
    // do not.
    EXPECT_TRUE(CAt91BootDll::IsUsbLink("ttyACM3"));
    EXPECT_TRUE(CAt91BootDll::IsUsbLink("/dev/ttyACM0"));
    EXPECT_FALSE(CAt91BootDll::IsUsbLink("COM1"));
    EXPECT_FALSE(CAt91BootDll::IsUsbLink("/dev/ttyUSB0"));
}
