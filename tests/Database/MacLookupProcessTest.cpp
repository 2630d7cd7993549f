// The register is read by the look-up program in a process of its own: a file that crashes
// the reader, and a reader that crashes, hangs, floods or talks nonsense, all end as a
// register that cannot be read, with the process ended and reaped, and the station running.
#include "Database/MacLookupProcess.h"
#include "Database/MacRegister.h"
#include "DbFixtures.h"
#include "StationDir.h"
#include "hmsg/Trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Boxes = std::vector<std::string>;

class CRecordingNotifier : public INotifier {
public:
    void MessageBox(const std::string& text) override { boxes.push_back(text); }
    Boxes boxes;
};

// db.mdb's first six pages with one byte of the catalogue's table definition damaged:
// libmdb crashes (SIGSEGV) reading the catalogue, that is within CAdoDatabase::Open.
std::string DamagedCatalogue()
{
    const auto path = std::filesystem::path(__FILE__).parent_path() / "db-damaged-catalog.mdb";
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), 24576u) << path;
    return bytes;
}

// True when the process left no child behind, running or unreaped.
bool NoChildLeft()
{
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(MacLookupProcess, ProgramOfTheBuildFolder)
{
    const std::string program = MacLookupProgram();
    ASSERT_FALSE(program.empty());
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(
        program, std::string(KELVANE_BINARY_DIR) + "/src/maclookup/" + kMacLookupName, ec))
        << program;
}

TEST(MacLookupProcess, FileThatCrashesTheReaderLeavesTheStationRunning)
{
    StationDir station;
    const std::string file = station.WriteFile("db.mdb", DamagedCatalogue());

    // The look-up program itself does not survive the file.
    std::string program = MacLookupProgram();
    std::string connection = "Data Source=" + file;
    std::string memory = "--memory-mib";
    std::string mib = "512";
    std::string none = "-";
    std::vector<char*> argv = {program.data(), memory.data(), mib.data(), connection.data(), none.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // The station reports the register as unreadable, once, and carries on.
    CRecordingNotifier notifier;
    CMacRegister reg(notifier);
    EXPECT_EQ(reg.LookUp("02:4B:56:00:00:01"), CMacRegister::Lookup::Unreadable);
    EXPECT_EQ(notifier.boxes, Boxes{"Open DataBase failed!"});
    notifier.boxes.clear();
    EXPECT_FALSE(reg.IsMacUsed("02:4B:56:00:00:01"));
    EXPECT_EQ(notifier.boxes, Boxes{"Open DataBase failed!"});
    EXPECT_TRUE(NoChildLeft());
}

// Stand-ins for the look-up program (shell scripts), one misbehaviour each. The failure
// message says how far the program got: before "opened" the file could not be opened.
TEST(MacLookupProcess, MisbehavingProgramIsUnreadableNeverFree)
{
    StationDir station;
    station.WriteFile("db.mdb", MacFixtureBytes("db.mdb"));
    struct Case {
        const char* name;
        const char* script;
        bool hangs; // given a short time, for the deadline to end it
        CMacRegister::Lookup result;
        const char* box;
    };
    using L = CMacRegister::Lookup;
    const std::vector<Case> cases = {
        {"answers used", "echo opened; echo used", false, L::Used, "MACAddr Be Used!"},
        {"answers free", "echo 'T a trace line'; echo opened; echo free", false, L::Free, nullptr},
        {"crashes at open", "kill -SEGV $$", false, L::Unreadable, "Open DataBase failed!"},
        {"crashes reading", "echo opened; kill -SEGV $$", false, L::Unreadable, "Read RecordSet Error!"},
        {"crashes after answering", "echo opened; echo free; kill -SEGV $$", false, L::Unreadable,
         "Read RecordSet Error!"},
        {"fails after answering", "echo opened; echo free; exit 3", false, L::Unreadable, "Read RecordSet Error!"},
        {"answers nonsense", "echo opened; echo maybe", false, L::Unreadable, "Read RecordSet Error!"},
        {"answers twice", "echo opened; echo free; echo used", false, L::Unreadable, "Read RecordSet Error!"},
        {"cuts its answer", "echo opened; printf free", false, L::Unreadable, "Read RecordSet Error!"},
        {"says nothing", "exit 0", false, L::Unreadable, "Open DataBase failed!"},
        {"hangs", "exec sleep 1000", true, L::Unreadable, "Open DataBase failed!"},
        {"hangs reading", "echo opened; exec sleep 1000", true, L::Unreadable, "Read RecordSet Error!"},
        {"closes its output and hangs", "echo opened; echo free; exec sleep 1000 >&-", true, L::Unreadable,
         "Read RecordSet Error!"},
        {"floods", "exec yes", true, L::Unreadable, "Open DataBase failed!"},
    };
    std::vector<std::string> traces;
    SetTraceHook([&traces](const std::string& line) { traces.push_back(line); });
    for (const Case& c : cases) {
        const std::string program = station.WriteFile("fake-lookup", std::string("#!/bin/sh\n") + c.script + "\n");
        ::chmod(program.c_str(), 0755);
        MacLookupLimits limits;
        limits.program = program;
        limits.time = c.hangs ? std::chrono::milliseconds(200) : std::chrono::milliseconds(60000);
        CRecordingNotifier notifier;
        CMacRegister reg(notifier, limits);
        traces.clear();
        EXPECT_EQ(reg.LookUp("02:4B:56:00:00:01"), c.result) << c.name;
        EXPECT_EQ(notifier.boxes, c.box ? Boxes{c.box} : Boxes{}) << c.name;
        EXPECT_TRUE(NoChildLeft()) << c.name;
        if (c.result == L::Unreadable) {
            EXPECT_FALSE(traces.empty()) << c.name; // the developers learn what went wrong
        }
    }
    SetTraceHook(nullptr);

    // No program at all.
    MacLookupLimits limits;
    limits.program = station.FilePath("no-such-program");
    CRecordingNotifier notifier;
    EXPECT_EQ(CMacRegister(notifier, limits).LookUp("02:4B:56:00:00:01"), L::Unreadable);
    EXPECT_EQ(notifier.boxes, Boxes{"Open DataBase failed!"});
}

// The program gets the pipe and /dev/null, none of the station's descriptors (serial port,
// sockets), and the trace lines it writes reach the station's trace.
TEST(MacLookupProcess, ProgramGetsNoDescriptorOfTheStation)
{
    StationDir station;
    const int inheritable = ::open("/dev/null", O_RDONLY); // as a careless open leaves it
    ASSERT_GE(inheritable, 0);
    ASSERT_EQ(::dup2(inheritable, 77), 77);
    ::close(inheritable);
    const std::string program = station.WriteFile(
        "fake-lookup", "#!/bin/sh\nfor fd in /proc/$$/fd/*; do echo \"T fd ${fd##*/}\"; done\necho opened\necho free\n");
    ::chmod(program.c_str(), 0755);
    std::vector<std::string> traces;
    SetTraceHook([&traces](const std::string& line) { traces.push_back(line); });
    MacLookupLimits limits;
    limits.program = program;
    CRecordingNotifier notifier;
    EXPECT_EQ(CMacRegister(notifier, limits).LookUp("02:4B:56:00:00:01"), CMacRegister::Lookup::Free);
    SetTraceHook(nullptr);
    ::close(77);
    EXPECT_NE(std::find(traces.begin(), traces.end(), "fd 1\n"), traces.end()) << ::testing::PrintToString(traces);
    EXPECT_EQ(std::find(traces.begin(), traces.end(), "fd 77\n"), traces.end());
}

} // namespace
