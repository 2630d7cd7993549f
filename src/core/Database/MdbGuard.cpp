#include "Database/MdbGuard.h"

#include "hmsg/Trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::mutex& MdbLock()
{
    static std::mutex lock;
    return lock;
}

// The in-memory stream the library prints to. Its buffer is fixed: remarks beyond it are
// dropped, so a file that makes the library talk a lot cannot make the program grow.
constexpr std::size_t kCaptureSize = 4096;
char g_captured[kCaptureSize];

// Opened once, before the library reads its environment for the first time.
std::FILE* OpenCapture()
{
    ::unsetenv("MDBPATH");
    ::unsetenv("MDBOPTS");
    ::unsetenv("MDBICONV");
    std::FILE* stream = ::fmemopen(g_captured, kCaptureSize, "w+");
    if (stream == nullptr) // no memory for the stream: let the remarks go nowhere
        stream = std::fopen("/dev/null", "w");
    return stream;
}

std::FILE* Capture()
{
    static std::FILE* const stream = OpenCapture();
    return stream;
}

// At start-up, before any thread of the station runs: the environment is changed then.
[[maybe_unused]] std::FILE* const g_openedAtStartUp = Capture();

void ForwardRemarks(std::size_t length)
{
    const std::string text(g_captured, length);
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

int PrintCaptured(const char* format, va_list args)
{
    std::FILE* capture = Capture();
    return capture == nullptr ? 0 : std::vfprintf(capture, format, args);
}

} // namespace

// The names the library's copy uses in place of the C library's (see MdbLibrary.cmake).
// They are reached only from inside the library, that is under a CMdbGuard's lock, which
// also sets the two streams.
extern "C" {
std::FILE* kelvane_mdb_stdout = nullptr;
std::FILE* kelvane_mdb_stderr = nullptr;

int kelvane_mdb_printf_chk(int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = PrintCaptured(format, args);
    va_end(args);
    return n;
}

int kelvane_mdb_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = PrintCaptured(format, args);
    va_end(args);
    return n;
}

int kelvane_mdb_puts(const char* text)
{
    std::FILE* capture = Capture();
    if (capture == nullptr)
        return 0;
    return std::fputs(text, capture) < 0 ? EOF : std::fputc('\n', capture);
}

int kelvane_mdb_putchar(int c)
{
    std::FILE* capture = Capture();
    return capture == nullptr ? c : std::fputc(c, capture);
}

void kelvane_mdb_perror(const char* text)
{
    const int error = errno;
    std::FILE* capture = Capture();
    if (capture == nullptr)
        return;
    if (text != nullptr && *text != '\0')
        std::fprintf(capture, "%s: %s\n", text, std::strerror(error));
    else
        std::fprintf(capture, "%s\n", std::strerror(error));
}
}

CMdbGuard::CMdbGuard() : lock_(MdbLock())
{
    std::FILE* capture = Capture();
    kelvane_mdb_stdout = capture;
    kelvane_mdb_stderr = capture;
    if (capture != nullptr)
        std::rewind(capture);
}

CMdbGuard::~CMdbGuard()
{
    std::FILE* capture = Capture();
    if (capture == nullptr)
        return;
    std::fflush(capture);
    const long written = std::ftell(capture);
    std::rewind(capture);
    std::size_t length = written > 0 ? static_cast<std::size_t>(written) : 0;
    if (length > kCaptureSize)
        length = kCaptureSize;
    // Still under the lock, which keeps the buffer to this guard.
    if (length > 0)
        ForwardRemarks(length);
}
