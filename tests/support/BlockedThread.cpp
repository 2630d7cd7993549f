/*
 * Tells whether a thread, known by its kernel id, is asleep in a poll-family system call, by
 * reading its state and current call from /proc/self/task. WaitUntilBlockedInPoll repeats that
 * check every millisecond until a deadline. ThisThreadId gives the id that the waiting thread
 * stores in the atomic.
 */
#include "BlockedThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

pid_t ThisThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

namespace {

// The number of the system call the thread sleeps in, -1 while it runs or cannot be read.
long SleepingInSyscall(pid_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::string state;
    {
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name in parentheses may itself hold ')' or spaces, so the last ')' is used; the
        // state letter comes two characters after it, as in "7 (a) b) S 1".
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size())
            return -1;
        state = line.substr(close + 2, 1);
    }
    // Only interruptible sleep counts, so a running thread is turned away before its syscall file
    // is read.
    if (state != "S")
        return -1;
    std::ifstream syscallFile(task + "/syscall");
    long number = -1;
    // The file begins with the call number; other text there, such as "running", fails the read
    // and gives -1.
    if (!(syscallFile >> number))
        return -1;
    return number;
}

// poll and select have no numbers on some architectures, hence the guards; ppoll and pselect6 are
// used unguarded.
bool IsPollCall(long number)
{
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
#ifdef SYS_select
    if (number == SYS_select)
        return true;
#endif
    return number == SYS_ppoll || number == SYS_pselect6;
}

} // namespace

bool WaitUntilBlockedInPoll(const std::atomic<pid_t>& tid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t id = tid.load();
        // Zero means the thread has not stored its id yet, so there is nothing to check.
        if (id != 0 && IsPollCall(SleepingInSyscall(id)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
