// Program directory, the current plan, the path rules, plan file sizes and local addresses.
#include "ScratchDir.h"
#include "ParamName.h"
#include "StationDir.h"
#include "config/Gbk.h"
#include "config/MacText.h"
#include "config/PlanSnapshot.h"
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets (or, with nullptr, removes) an environment variable for the object's life, and resets
// the ProgramDir() cache on both ends.
class ScopedEnv {
public:
    // Saves the variable's current value before changing it, so the destructor can put it back. A
    // null value removes the variable rather than setting it to an empty string; the table below
    // treats those two cases differently.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The pointer from getenv can be overwritten by a later setenv, so the old value is copied
        // into old_ right away.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
        // ProgramDir() keeps its first answer (see IsComputedOnceUntilTheCacheIsReset), so without
        // this reset the new value would not be seen.
        ResetProgramDirCache();
    }
    // Restores or removes the variable, then resets the cache so the next test does not get a
    // folder computed from this test's environment. Locals are destroyed in reverse order, so
    // nested ScopedEnv objects unwind correctly.
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
        ResetProgramDirCache();
    }
    // A copy would restore the same variable twice, so copying is not allowed.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    // Empty when the variable was unset at construction, so the destructor unsets it instead of
    // setting it to an empty string.
    std::optional<std::string> old_;
};

// One row of environment settings and the program directory they must produce.
struct FolderCase {
    const char* name;
    const char* kelvaneHome; // nullptr: not set
    const char* home;        // nullptr: not set
    const char* expected;    // nullptr: the executable's folder
    bool isDefault;
};

// Worked rows: HOME "/home/op/" gives "/home/op/kelvane" with no doubled slash. KELVANE_HOME
// "/srv/station//" wins over HOME, loses its trailing slashes, and is not the default folder. An
// empty KELVANE_HOME counts as unset. Without a usable HOME, the folder is the executable's own,
// and that is not the default either.
const FolderCase kFolderCases[] = {
    {"HomeKelvaneByDefault", nullptr, "/home/op", "/home/op/kelvane", true},
    {"HomeWithTrailingSlash", nullptr, "/home/op/", "/home/op/kelvane", true},
    {"KelvaneHomeWins", "/srv/station//", "/home/op", "/srv/station", false},
    {"EmptyKelvaneHomeIsUnset", "", "/home/op", "/home/op/kelvane", true},
    {"NoHomeMeansTheProgramsFolder", nullptr, nullptr, nullptr, false},
    {"EmptyHomeMeansTheProgramsFolder", nullptr, "", nullptr, false},
};

// Google Test calls this to name a failing case, so only the row's name is printed instead of its
// raw pointers.
void PrintTo(const FolderCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProgramDirChoice : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ProgramDirChoice, FollowsTheEnvironment)
{
    const FolderCase& c = GetParam();
    // Both variables are set, and the cache reset, before the first ProgramDir() call in this
    // test.
    ScopedEnv station("KELVANE_HOME", c.kelvaneHome);
    ScopedEnv home("HOME", c.home);
    // For rows with a null expected folder, /proc/self/exe is resolved through its symbolic links
    // to the test binary, and its parent folder is the expected value.
    const std::string expected =
        c.expected ? c.expected : std::filesystem::canonical("/proc/self/exe").parent_path().string();
    EXPECT_EQ(ProgramDir(), expected);
    // In every row, the plan file is download.ini directly inside the program directory.
    EXPECT_EQ(IniPath(), expected + "/download.ini");
    EXPECT_EQ(IsDefaultProgramDir(), c.isDefault);
}

// The row's name becomes the test name, so every name in kFolderCases must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Cases, ProgramDirChoice, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& param) { return std::string(param.param.name); });

TEST(ProgramDir, IsComputedOnceUntilTheCacheIsReset)
{
    // The ScopedEnv saves the original value here, so the raw setenv below is undone too when the
    // test ends.
    ScopedEnv station("KELVANE_HOME", "/srv/one");
    EXPECT_EQ(ProgramDir(), "/srv/one");
    ::setenv("KELVANE_HOME", "/srv/two", 1);
    EXPECT_EQ(ProgramDir(), "/srv/one");
    ResetProgramDirCache();
    EXPECT_EQ(ProgramDir(), "/srv/two");
}

// The first start in a fresh home folder: the station folder with its folders and an example
// download.ini written as the Windows station writes it, which reads as a plan for a real board.
TEST(PrepareProgramDir, FirstStartMakesTheFolderWithAnExamplePlan)
{
    CScratchDir scratch;
    // With KELVANE_HOME removed, HOME decides, so the folder is the default scratch/kelvane, which
    // PrepareProgramDir creates.
    ScopedEnv station("KELVANE_HOME", nullptr);
    ScopedEnv home("HOME", scratch.Path().c_str());
    const std::string dir = (scratch.Path() / "kelvane").string();
    ASSERT_EQ(ProgramDir(), dir);

    // An empty string means success; a failure returns a one-line message (see
    // WhatCannotBeCreatedIsOneLine).
    EXPECT_EQ(PrepareProgramDir(), "");
    for (const char* sub : {"bin", "records", "tcl_lib/at91sam9x25-ek"})
        EXPECT_TRUE(std::filesystem::is_directory(dir + "/" + sub)) << sub;

    // GBK bytes, CRLF line ends, comments the profile functions pass over.
    const std::string bytes = ReadBytes(dir + "/download.ini");
    // The decoded bytes must equal the example text while the raw bytes must not, which shows the
    // non-ASCII text was stored converted.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(GbkToUtf8(bytes), ExampleIniText());
    EXPECT_NE(bytes, ExampleIniText()) << "not stored in GBK";
    // Every LF must come right after a CR. The first assertion guards bytes[at - 1] when the file
    // starts with a line feed.
    std::size_t lines = 0;
    for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) {
        ASSERT_GT(at, 0u);
        EXPECT_EQ(bytes[at - 1], '\r') << "line " << lines;
        ++lines;
    }
    // The last line also ends with a line end.
    EXPECT_EQ(bytes.back(), '\n');
    const std::string text = ExampleIniText();
    // Walks the example text one CRLF line at a time and checks that no line starting with ';'
    // contains an '='.
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = text.find("\r\n", begin);
        const std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line[0] == ';') {
            EXPECT_EQ(line.find('='), std::string::npos) << line;
        }
        begin = end + 2;
    }

    // A plan for a real board: its name, the addresses on one /24 network, two MAC addresses of
    // the register's prefix that may be given to a board, every image under bin/.
    const auto plan = ReadPlanSnapshot();
    // The example selects slot 0, and that slot's plan name is the Chinese one.
    EXPECT_EQ(plan->plan.select, 0);
    EXPECT_EQ(plan->plan.name, "示例方案");
    // The serial port is read straight from the file through CIniFile, at the path IniPath()
    // gives.
    EXPECT_EQ(CIniFile(IniPath()).GetString("Serial", "Port", ""), "/dev/ttyUSB0");
    ASSERT_FALSE(plan->pcIp.empty());
    EXPECT_EQ(plan->pcIp.substr(0, plan->pcIp.rfind('.')), plan->rtuIp.substr(0, plan->rtuIp.rfind('.')));
    // Both MAC entries must parse with single colons, pass IsAssignableMac, and start with the
    // same three octets.
    for (const std::string& mac : {plan->mac0, plan->mac1}) {
        MacOctets octets{};
        ASSERT_TRUE(ParseMacText(mac, MacColons::Single, octets)) << mac;
        EXPECT_TRUE(IsAssignableMac(octets)) << mac;
        EXPECT_EQ(mac.substr(0, 9), "02:4B:56:") << mac;
    }
    EXPECT_NE(plan->mac0, plan->mac1);
    EXPECT_NE(plan->bootargs.find("console=ttyS0,115200"), std::string::npos);
    // One image per key in PlanSnapshot::kImageKeys, each resolving to bin/ plus the key's own
    // name.
    EXPECT_EQ(plan->images.size(), std::size(PlanSnapshot::kImageKeys));
    for (const PlanImage& image : plan->images)
        EXPECT_EQ(image.path, dir + "/bin/" + image.key);
}

TEST(PrepareProgramDir, LaterStartsKeepWhatIsThere)
{
    CScratchDir scratch;
    ScopedEnv station("KELVANE_HOME", nullptr);
    ScopedEnv home("HOME", scratch.Path().c_str());
    const std::string dir = (scratch.Path() / "kelvane").string();
    // A folder and a download.ini already exist, and the file holds only a COM3 port. A later
    // start must keep those bytes exactly.
    std::filesystem::create_directories(dir);
    const std::string own = "[Serial]\r\nPort=COM3\r\n";
    std::ofstream(dir + "/download.ini", std::ios::binary) << own;

    EXPECT_EQ(PrepareProgramDir(), "");
    EXPECT_EQ(ReadBytes(dir + "/download.ini"), own);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/bin"));

    // A subfolder removed between starts is created again, and the existing download.ini is still
    // left byte for byte.
    std::filesystem::remove_all(dir + "/records");
    EXPECT_EQ(PrepareProgramDir(), "");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/records"));
    EXPECT_EQ(ReadBytes(dir + "/download.ini"), own);
}

// With KELVANE_HOME set, PrepareProgramDir succeeds without creating that folder or the default
// one under HOME.
TEST(PrepareProgramDir, AFolderNamedByKelvaneHomeIsLeftAlone)
{
    CScratchDir scratch;
    const std::string named = (scratch.Path() / "station").string();
    ScopedEnv station("KELVANE_HOME", named.c_str());
    ScopedEnv home("HOME", scratch.Path().c_str());
    EXPECT_EQ(PrepareProgramDir(), "");
    EXPECT_FALSE(std::filesystem::exists(named));
    EXPECT_FALSE(std::filesystem::exists(scratch.Path() / "kelvane"));
}

// What cannot be created gives one line naming it and what to do.
TEST(PrepareProgramDir, WhatCannotBeCreatedIsOneLine)
{
    CScratchDir scratch;
    ScopedEnv station("KELVANE_HOME", nullptr);
    const std::string file = (scratch.Path() / "plain-file").string();
    // HOME names a regular file, so the station folder cannot be created beneath it.
    std::ofstream(file) << "x";
    ScopedEnv home("HOME", file.c_str()); // the station folder would be below a file
    const std::string line = PrepareProgramDir();
    // The message names the folder that failed and the variable that chooses another, all on one
    // line.
    EXPECT_NE(line.find(file + "/kelvane"), std::string::npos) << line;
    EXPECT_NE(line.find("KELVANE_HOME"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;

    // Whatever stands where download.ini goes is left to the checks, even a folder.
    CScratchDir other;
    // home2 saved the file path as HOME's old value. Because locals are destroyed in reverse
    // order, home2 restores the file path first and home then restores the original.
    ScopedEnv home2("HOME", other.Path().c_str());
    std::filesystem::create_directories(other.Path() / "kelvane/download.ini");
    // A folder standing where download.ini goes still gives success: it is left in place and bin
    // is still created.
    EXPECT_EQ(PrepareProgramDir(), "");
    EXPECT_TRUE(std::filesystem::is_directory(other.Path() / "kelvane/download.ini"));
    EXPECT_TRUE(std::filesystem::is_directory(other.Path() / "kelvane/bin"));
}

TEST(ProgramDir, StationDirBecomesTheProgramDirectory)
{
    // A StationDir makes ProgramDir() and IniPath() follow its own folder.
    StationDir station;
    EXPECT_EQ(ProgramDir(), station.Path());
    EXPECT_EQ(IniPath(), station.IniPath());
}

// select=1 picks plan1, 测试方案, so the zImage entry under 出厂方案 is never read. The entries in the
// selected section cover relative paths with backslashes, a leading backslash, a drive letter, an
// absolute POSIX path, a one-letter name, an empty value and a MAC address.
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
    // A key absent from the selected section reads as an empty string.
    EXPECT_EQ(CurrentPlanValue("desc"), "");
}

// The key to look up and the result expected for it.
struct PathCase {
    const char* key;
    const char* expected; // "@" stands for the program directory
};

class PlanPath : public ::testing::TestWithParam<PathCase> {};

// A case's name in ctest: its key in words and its place in the table (keys such as "a" and
// "测a" read alike once the characters a test name cannot hold are dropped).
std::string KeyName(const ::testing::TestParamInfo<PathCase>& info)
{
    // ParamName alone can give two keys the same name, so the table index is appended to keep
    // every test name unique.
    return ParamName(info.param.key, info.index) + "_" + std::to_string(info.index);
}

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

// Backslash-relative and leading-backslash values both land under the program directory with
// forward slashes. Drive-letter and absolute POSIX values stay as written. An empty value falls
// back to bin/ plus the key, a MAC entry is returned unchanged, and a key absent from the plan
// gives "".
INSTANTIATE_TEST_SUITE_P(
    Entries, PlanPath,
    ::testing::Values(PathCase{"zImage", "@/images/k.bin"},
                      PathCase{"target.img", "@/images/k.bin"},
                      PathCase{"u-boot.bin", "E:\\rtu\\u-boot.bin"},
                      PathCase{"flashboot.bin", "/srv/images/flashboot.bin"},
                      PathCase{"loader.bin", "@/a"},
                      PathCase{"test.bin", "@/bin/test.bin"},
                      PathCase{"mac0", "00:1A:2B:3C:4D:60"},
                      PathCase{"mac1", ""}),
    KeyName);

TEST(PlanPath, WithoutDownloadIniEverythingIsUnderBin)
{
    // No download.ini exists here, so image keys fall back to bin/ and MAC keys resolve to empty.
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
    // plan1 names a section that does not exist: the name is still reported, but every value falls
    // back to its default.
    StationDir station("[Common]\r\nselect=1\r\nplan1=gone\r\n[other]\r\nzImage=x.bin\r\n");
    EXPECT_EQ(ReadCurrentPlan().name, "gone");
    EXPECT_EQ(ResolvePlanPath("zImage"), station.Path() + "/bin/zImage");
    EXPECT_EQ(ResolvePlanPath("mac1"), "");
}

TEST(PlanPath, WindowsWrittenPlansResolve)
{
    StationDir station;
    // The fixture is copied byte for byte, so the Windows encoding and line ends of the file reach
    // the reader unchanged.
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

// The table expects values of one or two GBK bytes ("a", "ab", "测") to come back unchanged, while
// three or more ("测a", "zImage") are joined to the program directory. Drive-letter and absolute
// POSIX paths stay as written.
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
                      PathCase{"测试", "@/测试"}),
    KeyName);

TEST(PlanFileSize, IsTheSizeOfTheResolvedFileOrZero)
{
    // No select entry is given here, and the test expects plan0's section [P] to be used.
    StationDir station("[Common]\r\nplan0=P\r\n[P]\r\nzImage=images\\k.bin\r\n"
                       "target.img=images\r\ntest.bin=big.bin\r\nloader.bin=max.bin\r\n");
    // zImage resolves to images/k.bin (1234 bytes). u-boot.bin has no entry, so it is read from
    // bin/. flashboot.bin's file does not exist, and target.img names a folder.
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
    // 0x7FFFFFFF is 2147483647, the largest signed 32-bit count, so its size is reported.
    // 0x80000000 is one more, so its size gives 0.
    sparse("max.bin", 0x7FFFFFFF);
    sparse("big.bin", static_cast<off_t>(0x80000000u));
    EXPECT_EQ(PlanFileSize("loader.bin"), 0x7FFFFFFF);
    EXPECT_EQ(PlanFileSize("test.bin"), 0) << "does not fit 32 bits";
}

// An interface list built by hand: the filter keeps IPv4 addresses of interfaces that are
// up and not loopback, in list order, at most 10.
class FakeInterfaces {
public:
    // Each node owns its ifaddrs and sockaddr_in. Holding nodes through unique_ptr keeps their
    // addresses fixed while the vector grows, so the ifa_next links stay valid.
    void Add(const char* name, int family, const char* address, unsigned flags)
    {
        auto node = std::make_unique<Node>();
        node->sin.sin_family = static_cast<sa_family_t>(family);
        // Only IPv4 text is parsed. An AF_INET6 node gets just its family, which is all the filter
        // checks.
        if (family == AF_INET && address != nullptr)
            ::inet_pton(AF_INET, address, &node->sin.sin_addr);
        // The name pointer is stored without a copy; every caller here passes a string literal,
        // which outlives the list.
        node->ifa.ifa_name = const_cast<char*>(name);
        node->ifa.ifa_flags = flags;
        // A null address leaves ifa_addr null, like an interface without an address. The temporary
        // address text is only read during this call.
        node->ifa.ifa_addr = address ? reinterpret_cast<sockaddr*>(&node->sin) : nullptr;
        if (!nodes_.empty())
            nodes_.back()->ifa.ifa_next = &node->ifa;
        nodes_.push_back(std::move(node));
    }
    // An empty list gives a null head.
    const ifaddrs* Head() const { return nodes_.empty() ? nullptr : &nodes_.front()->ifa; }

private:
    struct Node {
        ifaddrs ifa {};
        sockaddr_in sin {};
    };
    std::vector<std::unique_ptr<Node>> nodes_;
};

// Worked trace: lo is loopback, the IPv6 eth0 is not IPv4, eth1 is not up, and tun0 has no
// address, so all four are dropped. eth0 and eth2 are kept. The first eight br addresses then fill
// the list up to ten, so out[9] is 10.1.1.7.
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

    // The "stale" entry shows that the output is cleared before it is filled.
    std::vector<std::string> out{"stale"};
    EXPECT_EQ(CollectLocalIPv4(list.Head(), out), 10);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[0], "192.168.100.10");
    EXPECT_EQ(out[1], "172.16.0.1");
    EXPECT_EQ(out[2], "10.1.1.0");
    EXPECT_EQ(out[9], "10.1.1.7");

    // A null list returns 0 and still empties the output.
    EXPECT_EQ(CollectLocalIPv4(nullptr, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(LocalIPv4, ListsThisMachinesAddresses)
{
    std::vector<std::string> traces;
    SetTraceHook([&](const std::string& line) { traces.push_back(line); });
    std::vector<std::string> list{"stale"};
    const int n = LocalIPv4List(list);
    // The hook is removed before any assertion, so a failing ASSERT cannot leave it pointing at
    // the local vector.
    SetTraceHook(nullptr);
    EXPECT_TRUE(traces.empty());
    ASSERT_EQ(n, static_cast<int>(list.size()));
    EXPECT_LE(n, 10);
    for (const std::string& address : list) {
        in_addr a {};
        EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &a), 1) << address;
        // rfind at position 0 tests for a "127." prefix; no loopback address may appear.
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    }
}

TEST(ProcessValues, StartAsTheStationExpects)
{
    // The defaults are checked before other tests change them;
    // AWorkerReadsWholeValuesWhileTheyAreSet puts these values back when it ends.
    EXPECT_EQ(SerialPortName.Get(), "COM1");
    EXPECT_EQ(UseSecondMac.load(), 1);
}

// The options pages set the values on the GUI thread while a job reads them on its own: every
// read gives one whole value that was set.
TEST(ProcessValues, AWorkerReadsWholeValuesWhileTheyAreSet)
{
    // The two names differ greatly in length, so a read that mixed both would match neither.
    const std::string names[] = {"COM1", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00"};
    {
        // The jthread joins at the end of the enclosing block, so the values are restored only
        // after the worker has stopped.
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
    // Restores the starting values that StartAsTheStationExpects checks.
    SerialPortName.Set("COM1");
    UseSecondMac.store(1);
}

} // namespace
