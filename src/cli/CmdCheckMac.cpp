// kelvane-cli check-mac ADDR [ADDR2]: the plans page's verdict on a MAC address. The format
// check, then the register; with a second address, the two must differ. The register's own
// messages go to stderr, the verdict to stdout.
#include "CliConsole.h"
#include "Commands.h"
#include "Database/MacRegister.h"
#include "config/MacText.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const kCheckMacUsage =
    "用法: kelvane-cli check-mac ADDR [ADDR2]\n"
    "\n"
    "检查 MAC 地址 ADDR: 格式、程序目录下 db.mdb 中的登记，给出第二个地址 ADDR2 时\n"
    "还要求两者不同。输出 \"可用\" (退出码 0) 或 \"不可用\" (退出码 1)。\n";

} // namespace

int RunCheckMac(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kCheckMacUsage, stdout);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        std::fputs(kCheckMacUsage, stderr);
        return 2;
    }
    const std::string address = argv[1];
    CStderrNotifier notifier;
    CMacRegister macRegister(notifier);

    bool usable = macRegister.CheckMacFormat(address);
    if (usable) {
        switch (macRegister.LookUp(address)) {
        case CMacRegister::Lookup::Used:
            usable = false;
            break;
        case CMacRegister::Lookup::Unreadable:
            // Without the register nobody can say the address is free.
            std::fputs("无法查询 MAC 地址登记表，请检查程序目录下的 db.mdb\n", stderr);
            usable = false;
            break;
        case CMacRegister::Lookup::Free:
            break;
        }
    }
    // Two spellings of one address are one address: a board would get it twice.
    if (usable && argc == 3 && SameMacAddress(address, argv[2]))
        usable = false;
    std::fputs(usable ? "可用\n" : "不可用\n", stdout);
    std::fflush(stdout);
    return usable ? 0 : 1;
}
