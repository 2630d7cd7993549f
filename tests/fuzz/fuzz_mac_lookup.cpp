// Fuzz target: the station's register look-up (CMacRegister::LookUp) on any bytes as db.mdb.
// The file is read by the real look-up program in a process of its own; whatever the bytes
// do to it (crash, hang, garbage), the station must come back with exactly one of the
// register's answers and its message: used, free, or unreadable with one failure message.
#include "Database/MacRegister.h"
#include "hmsg/Trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class CRecordingNotifier : public INotifier {
public:
    void MessageBox(const std::string& text) override { boxes.push_back(text); }
    std::vector<std::string> boxes;
};

char g_folder[] = "/tmp/kelvane-fuzz-lookup-XXXXXX";
std::string g_register;

void RemoveFolder()
{
    ::unlink(g_register.c_str());
    ::rmdir(g_folder);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (::mkdtemp(g_folder) == nullptr)
        std::abort();
    ::setenv("KELVANE_HOME", g_folder, 1);
    g_register = std::string(g_folder) + "/db.mdb";
    std::atexit(RemoveFolder);
    SetTraceHook([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = ::open(g_register.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);

    CRecordingNotifier notifier;
    MacLookupLimits limits;
    limits.program = KELVANE_MAC_LOOKUP_PROGRAM;
    limits.time = std::chrono::seconds(10);
    CMacRegister reg(notifier, limits);
    const CMacRegister::Lookup result = reg.LookUp("02:4B:56:12:34:56");
    bool ok = false;
    switch (result) {
    case CMacRegister::Lookup::Used:
        ok = notifier.boxes == std::vector<std::string>{"MACAddr Be Used!"};
        break;
    case CMacRegister::Lookup::Free:
        ok = notifier.boxes.empty();
        break;
    case CMacRegister::Lookup::Unreadable:
        ok = notifier.boxes == std::vector<std::string>{"Open DataBase failed!"} ||
             notifier.boxes == std::vector<std::string>{"Read RecordSet Error!"};
        break;
    }
    if (!ok)
        std::abort();
    return 0;
}
