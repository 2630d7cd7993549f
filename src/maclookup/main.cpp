// kelvane-mac-lookup: reads the MAC address register for the station, in a process of its
// own, so that a damaged Access file that crashes, hangs or bloats the reader takes down only
// this process. The station starts it for every look-up (Database/MacLookupProcess.h gives
// the command line and the lines it writes); it is not meant to be run by hand.
#include "Database/MacLookupProcess.h"
#include "Database/RegisterFile.h"
#include "hmsg/Trace.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVANE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_SANITIZED 1
#endif

namespace {

void Line(const std::string& text)
{
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout); // each line leaves before the next step, which may crash
}

// The address-space limit, and no core file of a crash.
void LimitSelf(unsigned long memoryMiB)
{
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
#ifndef KELVANE_SANITIZED
    // A sanitizer build reserves terabytes of shadow memory up front and cannot run with it.
    const rlim_t bytes = static_cast<rlim_t>(memoryMiB) << 20;
    const rlimit memory{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &memory);
#else
    (void)memoryMiB;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || std::strcmp(argv[1], "--memory-mib") != 0) {
        std::fputs("用法: kelvane-mac-lookup --memory-mib N CONNECTION ADDRESS|-\n"
                   "由 kelvane 站点程序调用, 请勿手工运行。\n",
                   stderr);
        return 2;
    }
    char* end = nullptr;
    const unsigned long memoryMiB = std::strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || memoryMiB == 0) {
        std::fputs("kelvane-mac-lookup: --memory-mib 需要一个正整数\n", stderr);
        return 2;
    }
    std::optional<MacOctets> address;
    if (std::strcmp(argv[4], "-") != 0) {
        MacOctets octets{};
        if (!ParseMacText(argv[4], MacColons::Single, octets)) {
            std::fputs("kelvane-mac-lookup: ADDRESS 不是 MAC 地址\n", stderr);
            return 2;
        }
        address = octets;
    }
    LimitSelf(memoryMiB);
    SetTraceHook([](const std::string& line) {
        std::string text = line;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        for (char& c : text) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        Line("T " + text);
    });
    const RegisterScan result = ScanRegisterFile(argv[3], address, [] { Line(kMacLookupOpened); });
    Line(kMacLookupWords[static_cast<int>(result)]);
    return 0;
}
