#include "TftpdProcess.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

bool CTftpdProcess::Installed()
{
    return ::access(kProgram, X_OK) == 0;
}

CTftpdProcess::CTftpdProcess(const std::string& root, std::uint16_t port, bool allowCreate)
{
    std::vector<std::string> args = {kProgram, "-L"};
    if (allowCreate)
        args.emplace_back("-c");
    for (const std::string& a : {std::string("--address"), "127.0.0.1:" + std::to_string(port),
                                 std::string("-s"), root})
        args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Everything the child needs is prepared before the fork: it only calls exec.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execv(kProgram, argv.data());
        ::_exit(127);
    }
}

CTftpdProcess::~CTftpdProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}
