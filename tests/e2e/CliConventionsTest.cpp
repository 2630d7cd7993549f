// kelvane-cli's conventions, the same in every command: a missing option value is reported
// as missing, an unknown option as unknown; --version; "help COMMAND" is "COMMAND --help";
// the top-level help names every environment variable the station reads, and the helps write
// the station folder and its paths the same way.
#include "ChildRun.h"
#include "StationDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Puts the built kelvane-cli path first and the given arguments after it, then runs it as a child
// process through RunChild, which returns the exit code and the captured stdout and stderr.
ChildResult Cli(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{KelvaneCliPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv);
}

// Three parent_path steps climb from this file to the source tree's root. For example,
// /repo/tests/e2e/CliConventionsTest.cpp goes to /repo/tests/e2e, then /repo/tests, then /repo.
// The result is only as absolute as the __FILE__ the build passes in.
std::filesystem::path SourceRoot()
{
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// Every help checked in HelpsWriteThePathsOneWay must contain this line verbatim, column spacing
// included. A help that pads or words the station folder differently fails that test.
const char* const kHomeLine = "KELVANE_HOME        站点目录 (download.ini、bin/、db.mdb 所在目录)，默认为 ~/kelvane";

class CliConventions : public ::testing::Test {
protected:
    // Fails each test up front, naming the path, when the binary is absent, instead of producing a
    // string of confusing child-process failures.
    void SetUp() override { ASSERT_TRUE(std::filesystem::exists(KelvaneCliPath())) << KelvaneCliPath(); }

    StationDir station_; // nothing here touches the user's own station folder
};

TEST_F(CliConventions, OptionMistakesAreNamedForWhatTheyAre)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each case pairs an argv with a piece of stderr it must produce. Some cases check the full
    // "--help" hint and others only the message, so the hint is pinned once per command. The
    // "--items --refuse-reused-mac" case shows that a following option is never taken as the
    // missing value.
    const Case cases[] = {
        {{"download", "--items"}, "选项 --items 缺少参数 (kelvane-cli download --help 查看用法)"},
        {{"download", "--items", "--refuse-reused-mac"}, "选项 --items 缺少参数"},
        {{"download", "--refuse-reused-mac=yes"}, "选项 --refuse-reused-mac 不带参数"},
        {{"download", "--item", "none"}, "未知参数: --item (kelvane-cli download --help 查看用法)"},
        {{"update", "--ip"}, "选项 --ip 缺少参数 (kelvane-cli update --help 查看用法)"},
        {{"update", "--ip", "--file", "x.bin"}, "选项 --ip 缺少参数"},
        {{"update", "--file"}, "选项 --file 缺少参数"},
        {{"update", "192.168.100.75"}, "多余的参数: 192.168.100.75 (kelvane-cli update --help 查看用法)"},
        {{"serve", "--port", "69"}, "未知参数: --port (kelvane-cli serve --help 查看用法)"},
        {{"loader", "--port"}, "未知参数: --port (kelvane-cli loader --help 查看用法)"},
        {{"check-mac"}, "缺少要检查的 MAC 地址 (kelvane-cli check-mac --help 查看用法)"},
        {{"check-mac", "02:4B:56:00:00:01", "02:4B:56:00:00:02", "x"}, "多余的参数: x"},
        {{"check-mac", "--first", "02:4B:56:00:00:01"}, "未知参数: --first"},
    };
    // Every mistake must give exit code 2, its message on stderr, and nothing at all on stdout.
    for (const Case& c : cases) {
        const ChildResult r = Cli(c.args);
        // Labels a failure with the command and the expected message, since all cases share one
        // test body.
        SCOPED_TRACE(c.args[0] + " " + c.message);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CliConventions, VersionAndHelpCommand)
{
    // Both spellings must print exactly the same single version line.
    for (const char* flag : {"--version", "-V"}) {
        const ChildResult r = Cli({flag});
        EXPECT_EQ(r.exitCode, 0) << flag;
        EXPECT_EQ(r.out, "kelvane-cli 3.0\n") << flag;
    }
    const ChildResult top = Cli({"--help"});
    EXPECT_EQ(top.exitCode, 0);
    const ChildResult help = Cli({"help"});
    EXPECT_EQ(help.exitCode, 0);
    // "help" with no command must be byte for byte the top-level --help.
    EXPECT_EQ(help.out, top.out);
    for (const char* command : {"loader", "download", "serve", "update", "check-mac", "doctor", "records"}) {
        SCOPED_TRACE(command);
        const ChildResult viaHelp = Cli({"help", command});
        const ChildResult own = Cli({command, "--help"});
        EXPECT_EQ(viaHelp.exitCode, 0);
        // Only stdout is compared, so "help COMMAND" and "COMMAND --help" may still differ on
        // stderr.
        EXPECT_EQ(viaHelp.out, own.out);
        EXPECT_NE(own.out.find(std::string("用法: kelvane-cli ") + command), std::string::npos) << own.out;
        // Every command is in the top-level list.
        EXPECT_NE(top.out.find(std::string("  ") + command), std::string::npos);
    }
    // An unknown command named after "help" is a usage mistake, so it also exits 2 and reports on
    // stderr.
    const ChildResult unknown = Cli({"help", "flash"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("未知命令: flash"), std::string::npos) << unknown.err;
}

// Every variable the station reads (std::getenv in src/) is in the top-level help and in the
// README's table.
TEST_F(CliConventions, TheHelpNamesEveryEnvironmentVariable)
{
    // A set, so a variable read in several source files is listed once and checked in sorted
    // order.
    std::set<std::string> names;
    // Matches only a literal name of capital letters and underscores written directly inside
    // getenv("..."). For example, std::getenv("KELVANE_HOME") puts KELVANE_HOME in group 1. A name
    // held in a variable, or one containing digits, is not found.
    const std::regex getenv(R"re(getenv\("([A-Z_]+)"\))re");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SourceRoot() / "src")) {
        const std::string ext = entry.path().extension().string();
        // Only .cpp and .h files under src/ are scanned.
        if (ext != ".cpp" && ext != ".h")
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), getenv), end; it != end; ++it)
            names.insert((*it)[1]);
    }
    // Guards against the scan finding nothing, through a wrong SourceRoot or a broken pattern.
    // Without it, the loop below would pass with no checks at all.
    ASSERT_TRUE(names.count("KELVANE_HOME") == 1 && names.count("KELVANE_TFTP_PORT") == 1);
    const std::string help = Cli({"--help"}).out;
    std::ifstream in(SourceRoot() / "README.md");
    std::stringstream readme;
    readme << in.rdbuf();
    for (const std::string& name : names) {
        // The help must show the name between two leading spaces and a trailing space, as a table
        // entry. The README must show it as a backticked table cell, so a passing mention
        // elsewhere does not count.
        EXPECT_NE(help.find("  " + name + " "), std::string::npos) << name;
        EXPECT_NE(readme.str().find("| `" + name + "` |"), std::string::npos) << name;
    }
}

// The helps write paths as the README does (bin/, not bin\) and give the station folder one
// description.
TEST_F(CliConventions, HelpsWriteThePathsOneWay)
{
    // These six help texts each go through the same three checks below.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"download", "--help"}, {"serve", "--help"},
                                               {"update", "--help"}, {"loader", "--help"}, {"check-mac", "--help"}}) {
        const ChildResult r = Cli(args);
        SCOPED_TRACE(args[0]);
        // No help may write a path with a backslash separator.
        EXPECT_EQ(r.out.find("bin\\"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kHomeLine), std::string::npos) << r.out;
        // This second folder wording must be absent, so kHomeLine stays the only description of
        // the station folder.
        EXPECT_EQ(r.out.find("程序目录"), std::string::npos) << r.out;
    }
}

} // namespace
