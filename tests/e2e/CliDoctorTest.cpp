// kelvane-cli doctor as a child process: a station folder ready for a first board passes every
// check; each broken piece fails its own check with a line saying what to do.
#include "BootRom.h"
#include "ChildRun.h"
#include "ProcessStation.h"
#include "Pty.h"
#include "config/Config.h"
#include "serial/Serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Resolved once, at static initialisation, and shared by every test in the file.
const std::string kCli = KelvaneCliPath();
// The fixture register that each good station receives as its db.mdb.
const fs::path kRegister = fs::path(KELVANE_FIXTURES_DIR) / "mac-register/db.mdb";

// A file of the given size (sparse: only its size matters to the checks).
void SizedFile(const fs::path& path, std::uintmax_t size)
{
    // Parent folders are created first, then the file is truncated to empty before it is resized.
    // An existing larger file therefore ends at exactly the requested size; ImageTooBig relies on
    // this to replace zImage.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
    fs::resize_file(path, size);
}

void WriteText(const fs::path& path, const std::string& text)
{
    // Opened in binary mode, so the \r\n line ends of IniText are written unchanged.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The first address of this machine's interfaces and an RTU address on its /24 network.
struct Addresses {
    std::string pc;
    std::string rtu;
};

// Returns empty addresses when the machine lists none; SetUp then skips the test.
Addresses LocalAddresses()
{
    std::vector<std::string> list;
    LocalIPv4List(list);
    if (list.empty())
        return {};
    const std::string pc = list.front();
    const std::string prefix = pc.substr(0, pc.rfind('.') + 1);
    return {pc, prefix + (pc.substr(pc.rfind('.') + 1) == "75" ? "76" : "75")};
}

std::string IniText(const std::string& port, const Addresses& net)
{
    // Builds a CRLF ini with one plan, "first", which select=0 picks. The plan carries two MACs
    // and bootargs, with the serial port and both addresses filled in from the arguments.
    return "[Serial]\r\nPort=" + port + "\r\n[Net]\r\nPCIP=" + net.pc + "\r\nRTUIP=" + net.rtu +
           "\r\n[Common]\r\nselect=0\r\nplan0=first\r\n[first]\r\nmac0=02:4B:56:00:00:21\r\n"
           "mac1=02:4B:56:00:00:22\r\nbootargs=console=ttyS0,115200\r\n";
}

// A station folder a first board could be served from, the serial port on pty.
void MakeGoodStation(const fs::path& home, const std::string& port, const Addresses& net)
{
    // The order is: folders, ini, the six images, the register copy, then the applets. The images
    // are sparse and sized plausibly for each region.
    fs::create_directories(home / "bin");
    WriteText(home / "download.ini", IniText(port, net));
    SizedFile(home / "bin/loader.bin", 6 * 1024);
    SizedFile(home / "bin/flashboot.bin", 20 * 1024);
    SizedFile(home / "bin/u-boot.bin", 300 * 1024);
    SizedFile(home / "bin/zImage", 2 * 1024 * 1024);
    SizedFile(home / "bin/target.img", 8 * 1024 * 1024);
    SizedFile(home / "bin/test.bin", 64 * 1024);
    fs::copy_file(kRegister, home / "db.mdb", fs::copy_options::overwrite_existing);
    std::string error;
    ASSERT_TRUE(rtusim::WriteStandInApplets(home, 4096, &error)) << error;
}

// Points the child at the given home through KELVANE_HOME, sets KELVANE_TFTP_PORT=0 and bounds the
// run at sixty seconds. With no args given, it runs plain "doctor".
ChildResult RunDoctor(const fs::path& home, const std::vector<std::string>& args = {"doctor"})
{
    std::vector<std::string> argv{kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.env = {"KELVANE_HOME=" + home.string(), "KELVANE_TFTP_PORT=0"};
    options.limit = std::chrono::seconds(60);
    return RunChild(argv, options);
}

// Counts every occurrence of needle, not lines as such. The search resumes one character past each
// hit, so overlapping hits are counted too.
int CountLines(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class CliDoctor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(kCli)) << "kelvane-cli is not built";
        ASSERT_TRUE(fs::exists(kRegister)) << kRegister;
        // The pty's slave path stands in as the station's serial port in every test.
        ASSERT_TRUE(pty_.Valid());
        net_ = LocalAddresses();
        // Skipping here also skips the test body, so no test runs without a usable PC address.
        if (net_.pc.empty())
            GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    }

    CPty pty_;
    Addresses net_;
};

TEST_F(CliDoctor, HelpDescribesTheCommand)
{
    const ChildResult r = RunDoctor(FreshFolder("doctor-help"), {"doctor", "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("用法: kelvane-cli doctor"), std::string::npos) << r.out;
}

TEST_F(CliDoctor, GoodStationIsAllOk)
{
    const fs::path home = FreshFolder("doctor-good");
    MakeGoodStation(home, pty_.SlavePath(), net_);
    const ChildResult r = RunDoctor(home);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Every line is a passed check: 站点目录, download.ini, 方案, six images, 串口, TFTP, PC
    // address, db.mdb, applets.
    EXPECT_EQ(CountLines(r.out, ": ok"), 14) << r.out;
    // Fourteen newlines together with fourteen ": ok" means there is no extra line, such as a
    // warning, beside the fourteen checks.
    EXPECT_EQ(CountLines(r.out, "\n"), 14) << r.out;
    // The serial line must name the pty path written into download.ini.
    EXPECT_NE(r.out.find("串口 " + pty_.SlavePath() + ": ok"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PC 地址 " + net_.pc + ": ok"), std::string::npos) << r.out;
}

struct Breakage {
    const char* name;
    // Breaks the good station in home; port is the pty's path, net the good addresses.
    std::function<void(const fs::path& home, const std::string& port, const Addresses& net)> apply;
    const char* expectedLine; // the start of the failing line and a piece of its text
    const char* expectedText;
};

// Each entry is applied to an otherwise good station. It must make its own check fail, with the
// expected line start and text.
const Breakage kBreakages[] = {
    {"NoDownloadIni", [](const fs::path& home, const std::string&, const Addresses&) {
         fs::remove(home / "download.ini");
     }, "download.ini: ", "不存在"},
    {"ImageMissing", [](const fs::path& home, const std::string&, const Addresses&) {
         fs::remove(home / "bin/u-boot.bin");
     }, "镜像 u-boot.bin: ", "不存在"},
    {"ImageTooBig", [](const fs::path& home, const std::string&, const Addresses&) {
         // Exactly the region: its rounded copy length is one page more.
         SizedFile(home / "bin/zImage", 0x250000);
     }, "镜像 zImage: ", "太大"},
    {"PortMissing", [](const fs::path& home, const std::string&, const Addresses& net) {
         // Points the ini at a serial device path the test expects not to exist.
         WriteText(home / "download.ini", IniText("/dev/ttyKelvaneNone", net));
     }, "串口 /dev/ttyKelvaneNone: ", "不存在"},
    {"PcIpNotLocal", [](const fs::path& home, const std::string& port, const Addresses&) {
         // Neither address belongs to this machine, so the PC-address check fails before any
         // network comparison.
         WriteText(home / "download.ini", IniText(port, {"203.0.113.7", "203.0.113.75"}));
     }, "PC 地址 203.0.113.7: ", "不是本机网卡的地址"},
    {"OtherNetwork", [](const fs::path& home, const std::string& port, const Addresses& net) {
         // The PC address stays local, but the RTU moves to another network. Only the "PC 地址 "
         // prefix is matched, because the real PC address varies by machine.
         WriteText(home / "download.ini", IniText(port, {net.pc, "203.0.113.75"}));
     }, "PC 地址 ", "不在同一网段"},
    {"RegisterMissing", [](const fs::path& home, const std::string&, const Addresses&) {
         fs::remove(home / "db.mdb");
     }, "db.mdb: ", "不存在"},
    {"RegisterUnreadable", [](const fs::path& home, const std::string&, const Addresses&) {
         // The register exists but is plain text, not a database, so it fails as unreadable rather
         // than missing.
         WriteText(home / "db.mdb", "not an Access file");
     }, "db.mdb: ", "无法读取"},
    {"AppletsMissing", [](const fs::path& home, const std::string&, const Addresses&) {
         // Removing one applet must fail the applet check, and the failing line must name the
         // missing file.
         fs::remove(home / "tcl_lib/at91sam9x25-ek/applet-extram-sam9x25.bin");
     }, "applet 目录: ", "applet-extram-sam9x25.bin"},
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Breakage& breakage, std::ostream* os)
{
    *os << breakage.name;
}

// Inherits CliDoctor's pty, addresses and skip rule, and adds the Breakage parameter.
class CliDoctorBroken : public CliDoctor, public ::testing::WithParamInterface<Breakage> {};

TEST_P(CliDoctorBroken, FailsWithItsLine)
{
    const Breakage& breakage = GetParam();
    const fs::path home = FreshFolder(std::string("doctor-") + breakage.name);
    MakeGoodStation(home, pty_.SlavePath(), net_);
    breakage.apply(home, pty_.SlavePath(), net_);
    const ChildResult r = RunDoctor(home);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // Takes the first line starting at expectedLine, up to the next newline or to the end of the
    // output.
    const std::size_t at = r.out.find(breakage.expectedLine);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(breakage.expectedText), std::string::npos) << line;
    // The failing line must not also report success.
    EXPECT_EQ(line.find(": ok"), std::string::npos) << line;
}

// Names each instance after breakage.name. The names must stay unique and be made of letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Cases, CliDoctorBroken, ::testing::ValuesIn(kBreakages),
                         [](const ::testing::TestParamInfo<Breakage>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(CliDoctor, PortHeldByAnotherProgramFails)
{
    const fs::path home = FreshFolder("doctor-held");
    MakeGoodStation(home, pty_.SlavePath(), net_);
    // Opening the pty slave in this process makes the port busy when doctor checks it. Open must
    // return 1 for the test to go on.
    CSerial holder;
    ASSERT_EQ(holder.Open(pty_.SlavePath(), 115200, 8, 0, 0), 1);
    const ChildResult r = RunDoctor(home);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    // The holder is named as a refused start names it: this test program and its pid.
    EXPECT_NE(r.out.find("串口 " + pty_.SlavePath() + ": 串口 " + pty_.SlavePath() + " 正被 "), std::string::npos)
        << r.out;
    // The pid reported must be this test process's own pid.
    EXPECT_NE(r.out.find("(pid " + std::to_string(::getpid()) + ") 使用"), std::string::npos) << r.out;
}

} // namespace
