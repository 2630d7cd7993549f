#include "Database/MdbGuard.h"

#include "hmsg/Trace.h"

#include <cstdlib>
#include <string>

namespace {

std::mutex& MdbLock()
{
    static std::mutex lock;
    return lock;
}

// The in-memory stream that stands in for stderr and stdout while the library runs. Its buffer is
// fixed: remarks beyond it are dropped, so a file that makes the library talk a lot
// cannot make the program grow.
constexpr std::size_t kCaptureSize = 4096;
char g_captured[kCaptureSize];

std::FILE* CaptureStream()
{
    static std::FILE* const stream = [] {
        // Set once, before the library reads its environment for the first time.
        ::unsetenv("MDBPATH");
        ::unsetenv("MDBOPTS");
        ::unsetenv("MDB_ICONV");
        return ::fmemopen(g_captured, kCaptureSize, "w+");
    }();
    return stream;
}

void ForwardRemarks(std::size_t length)
{
    std::string text(g_captured, length);
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin)
            Trace("mdbtools: " + text.substr(begin, end - begin) + "\n");
        begin = end + 1;
    }
}

} // namespace

CMdbGuard::CMdbGuard() : lock_(MdbLock())
{
    std::FILE* capture = CaptureStream();
    if (capture != nullptr) {
        savedErr_ = stderr;
        savedOut_ = stdout;
        stderr = capture;
        stdout = capture;
    }
}

CMdbGuard::~CMdbGuard()
{
    if (savedErr_ == nullptr)
        return;
    std::FILE* capture = stderr;
    stderr = savedErr_;
    stdout = savedOut_;
    std::fflush(capture);
    const long written = std::ftell(capture);
    std::rewind(capture);
    std::size_t length = written > 0 ? static_cast<std::size_t>(written) : 0;
    if (length > kCaptureSize)
        length = kCaptureSize;
    // Tracing may write to stderr: hand the lines over only once it is restored, but while
    // the lock still keeps the buffer to this guard.
    if (length > 0)
        ForwardRemarks(length);
}
