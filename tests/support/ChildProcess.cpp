/*
 * Starts a program with posix_spawnp, its input from /dev/null and its output redirected, then
 * tracks it by pid. Running reaps without blocking and keeps the exit status. ExitsWithin polls
 * Running every 5 ms. Wait and the destructor fall back to SIGKILL when their deadline passes.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

CChild::CChild(const std::vector<std::string>& argv, const std::string& outPath,
               const std::string& errPath)
{
    std::vector<char*> args;
    // The pointers lead into argv's strings, which outlive the spawn call.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output would only clutter the test log.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                     outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With no error path, the child keeps this process's standard error.
    if (!errPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // On failure pid_ stays -1, so Running reports false and Wait returns -1.
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

bool CChild::Running()
{
    if (reaped_ || pid_ <= 0)
        return false;
    int status = 0;
    // Zero means the child still runs; reaped_ keeps a reaped pid from being waited for again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // A child ended by a signal gets -1.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

bool CChild::ExitsWithin(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !Running();
}

void CChild::Kill()
{
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = -1;
}

int CChild::Wait(std::chrono::milliseconds limit)
{
    if (!ExitsWithin(limit))
        Kill();
    return status_;
}

CChild::~CChild()
{
    // SIGTERM first gives the child two seconds to end on its own.
    if (pid_ > 0 && Running()) {
        ::kill(pid_, SIGTERM);
        if (!ExitsWithin(std::chrono::seconds(2)))
            Kill();
    }
}
