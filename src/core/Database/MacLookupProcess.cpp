/*
 * Runs the register look-up as a separate process and turns whatever that process does into a
 * RegisterScan. RunMacLookup finds the program, spawns it with a pipe as its standard output, and
 * passes the read end and the process's pidfd to Collect. Collect gathers output until the pipe
 * closes and the process exits, or until the deadline passes. The CChild then reaps the process,
 * killing it first when Collect gave up, and ReadLine folds each complete output line into an
 * Answer. Only a clean exit with status 0, one recognised answer word and no stray lines is
 * trusted; anything else becomes OpenFailed or ReadFailed.
 */
#include "Database/MacLookupProcess.h"

#include "hmsg/Trace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <vector>

extern char** environ;

namespace {

// The most a look-up process may write; more is not an answer.
constexpr std::size_t kOutputMax = 256 * 1024;

// Owns one descriptor and closes it on Reset or destruction; -1 means none, so Reset may run more
// than once.
class CFd {
public:
    CFd() = default;
    explicit CFd(int fd) : fd_(fd) {}
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    ~CFd() { Reset(); }
    int Get() const { return fd_; }
    void Reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A started process, killed and reaped at the latest when the object goes. Its pid stays
// ours until it is reaped, so a kill by pid can never reach another process.
class CChild {
public:
    // pidfd_open is reached through syscall; when it fails the descriptor is -1, which Collect
    // takes as having no exit descriptor.
    explicit CChild(pid_t pid) : pid_(pid), exitFd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;
    ~CChild() { Reap(true); }

    // Readable once the process has ended (-1 when the kernel has no process descriptors).
    int ExitFd() const { return exitFd_.Get(); }

    // Waits for the process (killing it first when told); its wait status, once.
    int Reap(bool kill)
    {
        // A later call, including the destructor's after an explicit Reap, finds pid_ cleared and
        // returns the stored status without waiting again.
        if (pid_ <= 0)
            return status_;
        // SIGKILL goes first so that a hung process cannot keep waitpid blocked.
        if (kill)
            ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_;
    CFd exitFd_;
    int status_ = -1;
};

class CSpawnActions {
public:
    CSpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~CSpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    CSpawnActions(const CSpawnActions&) = delete;
    CSpawnActions& operator=(const CSpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class CSpawnAttr {
public:
    CSpawnAttr() { posix_spawnattr_init(&attr_); }
    ~CSpawnAttr() { posix_spawnattr_destroy(&attr_); }
    CSpawnAttr(const CSpawnAttr&) = delete;
    CSpawnAttr& operator=(const CSpawnAttr&) = delete;
    posix_spawnattr_t* Get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Accepts only a regular file the caller may execute, so a folder or a non-executable copy is
// passed over and the next candidate is tried.
bool IsExecutable(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Upper-case hexadecimal, two digits per octet, a colon between octets: six octets give the
// 17-character form the command line expects.
std::string AddressText(const MacOctets& octets)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t o : octets) {
        if (!text.empty())
            text += ':';
        text += kHex[o >> 4];
        text += kHex[o & 15];
    }
    return text;
}

// What a look-up process said, line by line.
struct Answer {
    bool opened = false;
    std::optional<RegisterScan> result;
    bool garbled = false; // a line that is no part of the exchange, or one after the answer
};

// Trace lines are passed on wherever they stand, even after the answer. Before the answer,
// "opened" is accepted once and each answer word sets the result. A second "opened", an unknown
// line, or any non-trace line after the result marks the answer garbled.
void ReadLine(const std::string& line, Answer& answer)
{
    if (line.rfind("T ", 0) == 0) {
        Trace(line.substr(2) + "\n");
        return;
    }
    if (answer.result) {
        answer.garbled = true;
        return;
    }
    if (line == kMacLookupOpened && !answer.opened) {
        answer.opened = true;
        return;
    }
    for (std::size_t i = 0; i < std::size(kMacLookupWords); ++i) {
        if (line == kMacLookupWords[i]) {
            // The word's index is the RegisterScan value, so index 1, "used", becomes
            // RegisterScan::Used.
            answer.result = static_cast<RegisterScan>(i);
            return;
        }
    }
    answer.garbled = true;
}

// Milliseconds left until deadline, for poll.
int MsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // duration_cast truncates, so one millisecond is added to keep poll from waking just before
    // the deadline: 1999.6 ms left gives 1999, then 2000. At or past the deadline poll gets 0 and
    // returns at once.
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
}

// Reads the process's output until it ends and exits, or until the deadline; false at the
// deadline or when it writes too much.
bool Collect(int outFd, int exitFd, std::chrono::steady_clock::time_point deadline, std::string& output)
{
    bool outOpen = true;
    bool exited = exitFd < 0; // without a process descriptor, the end of the output must do
    while (outOpen || !exited) {
        // poll skips an entry whose descriptor is negative, so a closed pipe or an exit already
        // seen drops out of the wait while the other entry is still watched.
        pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {exited ? -1 : exitFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, MsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero ready means the deadline passed; any poll error other than EINTR also ends the
        // collection as failed.
        if (ready <= 0)
            return false;
        // revents also reports POLLHUP and POLLERR; the read then returns 0 or fails, and the pipe
        // is marked closed.
        if (fds[0].revents != 0) {
            char buffer[4096];
            const ssize_t n = ::read(outFd, buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
                if (output.size() > kOutputMax)
                    return false;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                outOpen = false;
            }
        }
        // The pidfd turns readable once the process ends, but the pipe may still hold output, so
        // the loop keeps reading until the pipe closes as well.
        if (fds[1].revents != 0)
            exited = true;
    }
    return true;
}

} // namespace

std::string MacLookupInstalledProgram()
{
#ifdef KELVANE_MAC_LOOKUP_INSTALLED
    return KELVANE_MAC_LOOKUP_INSTALLED;
#else
    return std::string("/usr/libexec/kelvane/") + kMacLookupName;
#endif
}

// readlink writes no terminating NUL, so only its n bytes are used; when it fails, the candidates
// beside the executable are skipped and only the build and installed paths remain.
std::string MacLookupProgram()
{
    std::vector<std::string> candidates;
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string exePath = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
    const std::size_t slash = exePath.rfind('/');
    if (slash != std::string::npos) {
        const std::string dir = exePath.substr(0, slash);
        candidates.push_back(dir + "/" + kMacLookupName);
        candidates.push_back(dir + "/../libexec/kelvane/" + kMacLookupName);
        candidates.push_back(dir + "/../lib/kelvane/" + kMacLookupName);
    }
#ifdef KELVANE_BUILD_ROOT
    if (exePath.rfind(KELVANE_BUILD_ROOT "/", 0) == 0)
        candidates.push_back(KELVANE_MAC_LOOKUP_BUILT);
#endif
    candidates.push_back(MacLookupInstalledProgram());
    for (const std::string& path : candidates) {
        if (IsExecutable(path))
            return path;
    }
    return {};
}

RegisterScan RunMacLookup(const std::string& connection, const std::optional<MacOctets>& address,
                          const MacLookupLimits& limits)
{
    // A non-empty limits.program replaces the search and is used as given, without the
    // executability check.
    const std::string program = limits.program.empty() ? MacLookupProgram() : limits.program;
    if (program.empty()) {
        Trace(std::string("找不到 MAC 地址查询程序 ") + kMacLookupName + "\n");
        return RegisterScan::OpenFailed;
    }
    int ends[2];
    // O_CLOEXEC keeps both ends out of other spawned children; the dup2 onto descriptor 1 gives
    // the look-up process a copy without the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        Trace(std::string("MAC 地址查询: pipe 失败: ") + std::strerror(errno) + "\n");
        return RegisterScan::OpenFailed;
    }
    CFd out(ends[0]);
    CFd in(ends[1]);

    // The process gets the pipe as its standard output, /dev/null for the rest, and none of
    // the station's other descriptors (serial port, sockets, files).
    CSpawnActions actions;
    // The actions run in order in the child: stdin goes to /dev/null, the pipe's write end becomes
    // stdout, stderr goes to /dev/null, then every descriptor from 3 up is closed, including both
    // original pipe ends.
    posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.Get(), in.Get(), 1);
    posix_spawn_file_actions_addopen(actions.Get(), 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3);
    // No signal blocked or ignored by the station's threads reaches into it.
    CSpawnAttr attr;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(attr.Get(), &none);
    posix_spawnattr_setsigdefault(attr.Get(), &defaults);
    posix_spawnattr_setflags(attr.Get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv points into the strings of args, which must stay alive until posix_spawn returns; an
    // absent address is passed as "-".
    std::vector<std::string> args = {program, "--memory-mib", std::to_string(limits.memoryMiB), connection,
                                      address ? AddressText(*address) : std::string("-")};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The deadline is set before spawning, so start-up time counts against limits.time.
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), actions.Get(), attr.Get(), argv.data(), environ);
    // The parent drops its write end at once; otherwise the pipe would never reach end-of-file and
    // Collect would run to the deadline.
    in.Reset();
    if (spawned != 0) {
        Trace("无法启动 " + program + ": " + std::strerror(spawned) + "\n");
        return RegisterScan::OpenFailed;
    }
    CChild child(pid);
    std::string output;
    const bool ended = Collect(out.Get(), child.ExitFd(), deadline, output);
    // The process is killed only when Collect gave up; after a normal end it has already exited
    // and is just reaped.
    const int status = child.Reap(!ended);

    Answer answer;
    std::size_t begin = 0;
    // Output from a killed process is still parsed, so that an "opened" line seen before the kill
    // can choose ReadFailed.
    while (begin < output.size()) {
        const std::size_t end = output.find('\n', begin);
        if (end == std::string::npos) { // a cut last line
            answer.garbled = true;
            break;
        }
        ReadLine(output.substr(begin, end - begin), answer);
        begin = end + 1;
    }
    // The answer is trusted only when all hold: the output ended, the exit status is 0, one answer
    // word was read, and no line was garbled.
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer.result && !answer.garbled)
        return *answer.result;

    if (!ended)
        Trace("MAC 地址查询进程超时或输出过多, 已结束\n");
    else if (WIFSIGNALED(status))
        Trace("MAC 地址查询进程因信号 " + std::to_string(WTERMSIG(status)) + " 结束\n");
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        Trace("MAC 地址查询进程退出码 " + std::to_string(WEXITSTATUS(status)) + "\n");
    else
        Trace("MAC 地址查询进程的回答无法识别\n");
    // Example: a process that printed "opened" and was then killed at the deadline gives
    // ReadFailed; one that crashed before opening the file gives OpenFailed.
    return answer.opened ? RegisterScan::ReadFailed : RegisterScan::OpenFailed;
}
