// kelvane-cli check-mac as a factory rig runs it: verdict on stdout, the register's messages on
// stderr, exit 0 for usable and 1 for not usable.
#include "ChildRun.h"
#include "DbFixtures.h"
#include "Database/MacLookupProcess.h"
#include "ScratchDir.h"
#include "StationDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>


namespace {

using CliResult = ChildResult;

// Runs kelvane-cli (or the copy at program) with args in the current environment.
CliResult RunCli(const std::vector<std::string>& args, const std::string& program = KelvaneCliPath())
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.limit = std::chrono::seconds(60);
    return RunChild(argv, options);
}

std::string DamagedCatalogue()
{
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "db-damaged-catalog.mdb", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* const kNoRegister = "无法查询 MAC 地址登记表，请检查站点目录下的 db.mdb\n";

TEST(CheckMacCli, VerdictsAndMessages)
{
    REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
    StationDir station;
    station.WriteFile("db.mdb", MacFixtureBytes("db.mdb"));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* out;
        const char* err;
    };
    const std::vector<Case> cases = {
        {{"check-mac", "02:4B:56:00:00:09"}, 0, "可用\n", ""},
        {{"check-mac", "02:4B:56:00:00:01"}, 1, "不可用\n", "MACAddr Be Used!\n"},
        {{"check-mac", "02:4B:56:ff:ff:ff"}, 1, "不可用\n", "MACAddr Be Used!\n"},
        {{"check-mac", "02:4B:56:00:00:1"}, 1, "不可用\n", "MACAddr Be Used!\n"},     // by value
        {{"check-mac", "02:4B:56:A:0:2::"}, 1, "不可用\n", "MACAddr Be Used!\n"},
        {{"check-mac", "02:4B:56:00:00:100"}, 1, "不可用\n", "MACaddr Error!\n"},
        {{"check-mac", "02:4B:56:00:00:0x01"}, 1, "不可用\n", "MACaddr Error!\n"},
        {{"check-mac", ""}, 1, "不可用\n", "MACaddr Error!\n"},
        {{"check-mac", "02:4B:56:00:00:09", "02:4B:56:00:00:09"}, 1, "不可用\n", ""},
        {{"check-mac", "02:4B:56:00:00:09", "02:4B:56:00:00:0A"}, 0, "可用\n", ""},
        {{"check-mac", "02:4B:56:00:00:0a", "02:4B:56:00:0:A"}, 1, "不可用\n", ""}, // one address, two spellings
    };
    for (const Case& c : cases) {
        const CliResult r = RunCli(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    EXPECT_EQ(RunCli({"check-mac"}).exitCode, 2);
    EXPECT_EQ(RunCli({"check-mac", "a", "b", "c"}).exitCode, 2);
}

// The library's own environment settings (search path, debug output, text encoding) do not
// change what the station reads or prints.
TEST(CheckMacCli, LibraryEnvironmentIsIgnored)
{
    REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
    StationDir station;
    station.WriteFile("db.mdb", MacFixtureBytes("db.mdb"));
    ::setenv("MDBPATH", ":", 1);
    ::setenv("MDBOPTS", "debug_all", 1);
    ::setenv("MDBICONV", "UTF-16LE", 1);
    const CliResult used = RunCli({"check-mac", "02:4B:56:FF:FF:FF"});
    station.WriteFile("db.mdb", MacFixtureBytes("db-empty.mdb"));
    const CliResult free = RunCli({"check-mac", "02:4B:56:FF:FF:FF"});
    ::unsetenv("MDBPATH");
    ::unsetenv("MDBOPTS");
    ::unsetenv("MDBICONV");
    EXPECT_EQ(used.exitCode, 1);
    EXPECT_EQ(used.out, "不可用\n");
    EXPECT_EQ(used.err, "MACAddr Be Used!\n");
    EXPECT_EQ(free.exitCode, 0);
    EXPECT_EQ(free.out, "可用\n");
    EXPECT_EQ(free.err, "");
}

// Without a readable register nobody can say an address is free.
TEST(CheckMacCli, UnreadableRegisterIsNotUsable)
{
    REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
    StationDir station;
    const std::string large = MacFixtureBytes("db-large.mdb");
    struct Case {
        const char* name;
        std::string bytes;
        bool present;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"missing", "", false, std::string("Open DataBase failed!\n") + kNoRegister},
        {"random", std::string(10000, '\x7f'), true, std::string("Open DataBase failed!\n") + kNoRegister},
        {"no table", MacFixtureBytes("db-notable.mdb"), true, std::string("Read RecordSet Error!\n") + kNoRegister},
        {"cut short", large.substr(0, large.size() / 3 / 4096 * 4096), true,
         std::string("Read RecordSet Error!\n") + kNoRegister},
        // libmdb crashes on its catalogue: only the look-up process goes down.
        {"damaged catalogue", DamagedCatalogue(), true, std::string("Open DataBase failed!\n") + kNoRegister},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        std::filesystem::remove(station.FilePath("db.mdb"), ec);
        if (c.present)
            station.WriteFile("db.mdb", c.bytes);
        const CliResult r = RunCli({"check-mac", "02:4B:56:12:34:56"});
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_EQ(r.out, "不可用\n") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name; // and none of the library's own lines
    }
}

// Where an installed station keeps the look-up program: beside the executable, or in
// ../libexec/kelvane or ../lib/kelvane from it. Copies of kelvane-cli outside the build folder
// find it there, and nowhere else: not in the station folder (KELVANE_HOME).
TEST(CheckMacCli, LookUpProgramOfAnInstalledStation)
{
    REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
    StationDir station;
    station.WriteFile("db.mdb", MacFixtureBytes("db.mdb"));
    const std::string lookup = MacLookupProgram();
    ASSERT_FALSE(lookup.empty());
    struct Layout {
        const char* cli;
        const char* lookup; // where the look-up program is put; nullptr: only the station folder
    };
    const std::vector<Layout> layouts = {
        {"kelvane-cli", "kelvane-mac-lookup"},
        {"bin/kelvane-cli", "libexec/kelvane/kelvane-mac-lookup"},
        {"bin/kelvane-cli", "lib/kelvane/kelvane-mac-lookup"},
        {"bin/kelvane-cli", nullptr},
    };
    for (const Layout& layout : layouts) {
        CScratchDir root;
        const auto place = [&root](const std::string& from, const std::filesystem::path& to) {
            std::filesystem::create_directories(to.parent_path());
            std::filesystem::copy_file(from, to);
        };
        place(KelvaneCliPath(), root.Path() / layout.cli);
        place(lookup, layout.lookup ? root.Path() / layout.lookup : std::filesystem::path(station.FilePath(kMacLookupName)));
        const CliResult r = RunCli({"check-mac", "02:4B:56:FF:FF:FF"}, (root.Path() / layout.cli).string());
        if (layout.lookup) {
            EXPECT_EQ(r.err, "MACAddr Be Used!\n") << layout.lookup;
        } else if (!std::filesystem::exists(MacLookupInstalledProgram())) {
            EXPECT_EQ(r.err, std::string("Open DataBase failed!\n") + kNoRegister);
        }
        EXPECT_EQ(r.out, "不可用\n");
        EXPECT_EQ(r.exitCode, 1);
    }
}

} // namespace
