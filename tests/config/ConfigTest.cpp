// Program directory, the current plan, the path rules, plan file sizes and local addresses.
#include "StationDir.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "hmsg/Trace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ProgramDir, IsTheExecutablesFolderUnlessKelvaneHomeSaysOtherwise)
{
    const char* saved = std::getenv("KELVANE_HOME");
    const std::string savedHome = saved ? saved : "";
    ::unsetenv("KELVANE_HOME");
    ResetProgramDirCache();
    const std::string exeDir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    EXPECT_EQ(ProgramDir(), exeDir);

    // Computed once: a later change of the environment is not seen until the cache is reset.
    ::setenv("KELVANE_HOME", "/srv/station//", 1);
    EXPECT_EQ(ProgramDir(), exeDir);
    ResetProgramDirCache();
    EXPECT_EQ(ProgramDir(), "/srv/station");
    EXPECT_EQ(IniPath(), "/srv/station/download.ini");

    if (saved)
        ::setenv("KELVANE_HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("KELVANE_HOME");
    ResetProgramDirCache();
}

TEST(ProgramDir, StationDirBecomesTheProgramDirectory)
{
    StationDir station;
    EXPECT_EQ(ProgramDir(), station.Path());
    EXPECT_EQ(IniPath(), station.IniPath());
}

const char* const kPlans =
    "[Common]\r\nselect=1\r\nplan0=出厂方案\r\nplan1=测试方案\r\n"
    "[出厂方案]\r\nzImage=bin\\zImage0\r\n"
    "[测试方案]\r\n"
    "zImage=images\\k.bin\r\n"
    "target.img=\\images\\k.bin\r\n"
    "u-boot.bin=E:\\rtu\\u-boot.bin\r\n"
    "flashboot.bin=/srv/images/flashboot.bin\r\n"
    "loader.bin=a\r\n"
    "test.bin=\r\n"
    "mac0=00:1A:2B:3C:4D:60\r\n"
    "bootargs=console=ttyS0,115200\r\n";

TEST(CurrentPlan, FollowsSelectToItsSection)
{
    StationDir station(kPlans);
    const CurrentPlan plan = ReadCurrentPlan();
    EXPECT_EQ(plan.select, 1);
    EXPECT_EQ(plan.name, "测试方案");
    EXPECT_EQ(CurrentPlanValue("bootargs"), "console=ttyS0,115200");
    EXPECT_EQ(CurrentPlanValue("desc"), "");
}

struct PathCase {
    const char* key;
    const char* expected; // "@" stands for the program directory
};

class PlanPath : public ::testing::TestWithParam<PathCase> {};

std::string WithDir(const std::string& pattern, const std::string& dir)
{
    return pattern.rfind('@', 0) == 0 ? dir + pattern.substr(1) : pattern;
}

TEST_P(PlanPath, ResolvesAsTheStationExpects)
{
    StationDir station(kPlans);
    EXPECT_EQ(ResolvePlanPath(GetParam().key), WithDir(GetParam().expected, station.Path()))
        << GetParam().key;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PlanPath,
    ::testing::Values(PathCase{"zImage", "@/images/k.bin"},
                      PathCase{"target.img", "@/images/k.bin"},
                      PathCase{"u-boot.bin", "E:\\rtu\\u-boot.bin"},
                      PathCase{"flashboot.bin", "/srv/images/flashboot.bin"},
                      PathCase{"loader.bin", "@/a"},
                      PathCase{"test.bin", "@/bin/test.bin"},
                      PathCase{"mac0", "00:1A:2B:3C:4D:60"},
                      PathCase{"mac1", ""}));

TEST(PlanPath, WithoutDownloadIniEverythingIsUnderBin)
{
    StationDir station;
    EXPECT_EQ(ResolvePlanPath("u-boot.bin"), station.Path() + "/bin/u-boot.bin");
    EXPECT_EQ(ResolvePlanPath("mac0"), "");
}

TEST(PlanPath, SelectOnAFreeSlotMakesEveryValueEmpty)
{
    // A section with an empty name must not stand in for the free slot.
    StationDir station("[Common]\r\nselect=7\r\nplan0=P\r\n[P]\r\nzImage=x.bin\r\n[]\r\nzImage=y.bin\r\nmac0=1\r\n");
    EXPECT_EQ(ReadCurrentPlan().name, "");
    EXPECT_EQ(ResolvePlanPath("zImage"), station.Path() + "/bin/zImage");
    EXPECT_EQ(ResolvePlanPath("mac0"), "");
}

TEST(PlanPath, ASlotNamingAMissingSectionGivesDefaults)
{
    StationDir station("[Common]\r\nselect=1\r\nplan1=gone\r\n[other]\r\nzImage=x.bin\r\n");
    EXPECT_EQ(ReadCurrentPlan().name, "gone");
    EXPECT_EQ(ResolvePlanPath("zImage"), station.Path() + "/bin/zImage");
    EXPECT_EQ(ResolvePlanPath("mac1"), "");
}

TEST(PlanPath, WindowsWrittenPlansResolve)
{
    StationDir station;
    station.WriteIniBytes(ReadBytes(std::string(KELVANE_FIXTURES_DIR) + "/ini/windows-written.ini"));
    EXPECT_EQ(ResolvePlanPath("loader.bin"), station.Path() + "/images/loader.bin");
    EXPECT_EQ(ResolvePlanPath("test.bin"), "E:\\rtu\\测试程序.bin");
    EXPECT_EQ(ResolvePlanPath("mac1"), "00:1A:2B:3C:4D:61");
}

class ProgramPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ProgramPath, FollowsTheProgramDirectoryRule)
{
    StationDir station;
    EXPECT_EQ(ResolveProgramPath(GetParam().key), WithDir(GetParam().expected, station.Path()))
        << GetParam().key;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ProgramPath,
    ::testing::Values(PathCase{"bin\\sam_rtu.bin", "@/bin/sam_rtu.bin"},
                      PathCase{"\\images\\k.bin", "@/images/k.bin"},
                      PathCase{"zImage", "@/zImage"},
                      PathCase{"D:\\images\\zImage", "D:\\images\\zImage"},
                      PathCase{"/srv/images/zImage", "/srv/images/zImage"},
                      PathCase{"测试程序", "@/测试程序"},
                      PathCase{"ab", "ab"}, PathCase{"a", "a"}, PathCase{"", ""},
                      PathCase{"测", "测"}, PathCase{"测a", "@/测a"},
                      PathCase{"测试", "@/测试"}));

TEST(PlanFileSize, IsTheSizeOfTheResolvedFileOrZero)
{
    StationDir station("[Common]\r\nplan0=P\r\n[P]\r\nzImage=images\\k.bin\r\n"
                       "target.img=images\r\ntest.bin=big.bin\r\nloader.bin=max.bin\r\n");
    station.WriteFile("images/k.bin", std::string(1234, 'k'));
    station.WriteFile("bin/u-boot.bin", std::string(77, 'u'));
    EXPECT_EQ(PlanFileSize("zImage"), 1234);
    EXPECT_EQ(PlanFileSize("u-boot.bin"), 77) << "empty entry: the file under bin";
    EXPECT_EQ(PlanFileSize("flashboot.bin"), 0) << "missing file";
    EXPECT_EQ(PlanFileSize("target.img"), 0) << "a folder";

    // Sparse files: the largest size a 32-bit count holds, and one byte more.
    const auto sparse = [&](const char* name, off_t size) {
        const std::string path = station.FilePath(name);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    };
    sparse("max.bin", 0x7FFFFFFF);
    sparse("big.bin", static_cast<off_t>(0x80000000u));
    EXPECT_EQ(PlanFileSize("loader.bin"), 0x7FFFFFFF);
    EXPECT_EQ(PlanFileSize("test.bin"), 0) << "does not fit 32 bits";
}

// An interface list built by hand: the filter keeps IPv4 addresses of interfaces that are
// up and not loopback, in list order, at most 10.
class FakeInterfaces {
public:
    void Add(const char* name, int family, const char* address, unsigned flags)
    {
        auto node = std::make_unique<Node>();
        node->sin.sin_family = static_cast<sa_family_t>(family);
        if (family == AF_INET && address != nullptr)
            ::inet_pton(AF_INET, address, &node->sin.sin_addr);
        node->ifa.ifa_name = const_cast<char*>(name);
        node->ifa.ifa_flags = flags;
        node->ifa.ifa_addr = address ? reinterpret_cast<sockaddr*>(&node->sin) : nullptr;
        if (!nodes_.empty())
            nodes_.back()->ifa.ifa_next = &node->ifa;
        nodes_.push_back(std::move(node));
    }
    const ifaddrs* Head() const { return nodes_.empty() ? nullptr : &nodes_.front()->ifa; }

private:
    struct Node {
        ifaddrs ifa {};
        sockaddr_in sin {};
    };
    std::vector<std::unique_ptr<Node>> nodes_;
};

TEST(LocalIPv4, KeepsUpNonLoopbackIPv4InOrderAtMostTen)
{
    FakeInterfaces list;
    list.Add("lo", AF_INET, "127.0.0.1", IFF_UP | IFF_LOOPBACK);
    list.Add("eth0", AF_INET, "192.168.100.10", IFF_UP);
    list.Add("eth0", AF_INET6, "::1", IFF_UP);
    list.Add("eth1", AF_INET, "10.0.0.5", 0);
    list.Add("tun0", AF_INET, nullptr, IFF_UP);
    list.Add("eth2", AF_INET, "172.16.0.1", IFF_UP);
    for (int i = 0; i < 12; ++i)
        list.Add("br", AF_INET, ("10.1.1." + std::to_string(i)).c_str(), IFF_UP);

    std::vector<std::string> out{"stale"};
    EXPECT_EQ(CollectLocalIPv4(list.Head(), out), 10);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[0], "192.168.100.10");
    EXPECT_EQ(out[1], "172.16.0.1");
    EXPECT_EQ(out[2], "10.1.1.0");
    EXPECT_EQ(out[9], "10.1.1.7");

    EXPECT_EQ(CollectLocalIPv4(nullptr, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(LocalIPv4, ListsThisMachinesAddresses)
{
    std::vector<std::string> traces;
    SetTraceHook([&](const std::string& line) { traces.push_back(line); });
    std::vector<std::string> list{"stale"};
    const int n = LocalIPv4List(list);
    SetTraceHook(nullptr);
    EXPECT_TRUE(traces.empty());
    ASSERT_EQ(n, static_cast<int>(list.size()));
    EXPECT_LE(n, 10);
    for (const std::string& address : list) {
        in_addr a {};
        EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &a), 1) << address;
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    }
}

TEST(ProcessValues, StartAsTheStationExpects)
{
    EXPECT_EQ(SerialPortName.Get(), "COM1");
    EXPECT_EQ(UseSecondMac.load(), 1);
}

// The options pages set the values on the GUI thread while a job reads them on its own: every
// read gives one whole value that was set.
TEST(ProcessValues, AWorkerReadsWholeValuesWhileTheyAreSet)
{
    const std::string names[] = {"COM1", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00"};
    {
        std::jthread worker([&] {
            for (int i = 0; i < 2000; ++i) {
                const std::string name = SerialPortName.Get();
                ASSERT_TRUE(name == names[0] || name == names[1]) << name;
                const int second = UseSecondMac.load();
                ASSERT_TRUE(second == 0 || second == 1) << second;
            }
        });
        for (int i = 0; i < 2000; ++i) {
            SerialPortName.Set(names[i % 2]);
            UseSecondMac.store(i % 2);
        }
    }
    SerialPortName.Set("COM1");
    UseSecondMac.store(1);
}

} // namespace
