/*
 * Spawns a program with its standard output and error going into two pipes. Its environment is
 * this process's, with entries in options.env replacing those of the same name. Both pipes are
 * read through poll until each reports end or the deadline passes, and whileRunning is called
 * every round. A child still writing is then killed, and every started child is reaped.
 */
#include "ChildRun.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    // Close-on-exec leaves the program only the copies that dup2 puts on 1 and 2, because dup2
    // clears the flag on them.
    bool Open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void CloseEnd(int end)
    {
        if (fd[end] >= 0)
            ::close(fd[end]);
        fd[end] = -1;
    }
    ~Pipe()
    {
        CloseEnd(0);
        CloseEnd(1);
    }
};

// The text before the first '=', or the whole entry when it has none.
std::string NameOf(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

} // namespace

ChildResult RunChild(const std::vector<std::string>& argvText, const ChildOptions& options)
{
    ChildResult result;
    Pipe outPipe;
    Pipe errPipe;
    if (argvText.empty() || !outPipe.Open() || !errPipe.Open())
        return result;

    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // For example, options.env {"LANG=C"} drops an inherited "LANG=en_US.UTF-8", and the new
        // entry is appended below.
        for (const auto& set : options.env)
            replaced = replaced || NameOf(set) == NameOf(entry);
        if (!replaced)
            envText.push_back(entry);
    }
    envText.insert(envText.end(), options.env.begin(), options.env.end());
    std::vector<char*> env;
    for (auto& e : envText)
        env.push_back(e.data());
    env.push_back(nullptr);
    // The strings are copied because posix_spawn needs non-const char pointers.
    std::vector<std::string> argCopy = argvText;
    std::vector<char*> argv;
    for (auto& a : argCopy)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe.fd[1], 2);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a path.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // Closing this process's write ends lets a read return 0 once the child's copies close;
    // without it the loop would last until the deadline.
    outPipe.CloseEnd(1);
    errPipe.CloseEnd(1);
    if (spawned != 0)
        return result;

    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    pollfd fds[2] = {{outPipe.fd[0], POLLIN, 0}, {errPipe.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // The 5 ms timeout keeps whileRunning and the deadline check going while the child is
        // silent.
        if (::poll(fds, 2, 5) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1; // the pipe closes with its owner
                    --open;
                }
            }
        }
        if (options.whileRunning)
            options.whileRunning(pid, result);
    }
    // Streams still open here mean the deadline passed.
    if (open > 0)
        ::kill(pid, SIGKILL);
    int status = 0;
    pid_t reaped = -1;
    // waitpid is retried when a signal interrupts it.
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

ChildResult RunKelvaneCli(const std::vector<std::string>& args, const ChildOptions& options)
{
    std::vector<std::string> argv{KelvaneCliPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, options);
}
