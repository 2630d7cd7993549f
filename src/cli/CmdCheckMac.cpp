// kelvane-cli check-mac ADDR [ADDR2]: the plans page's verdict on a MAC address. The format
// check, then the register; with a second address, the two must differ. The register's own
// messages go to stderr, the verdict to stdout.
#include "CliConsole.h"
#include "CliOptions.h"
#include "Commands.h"
#include "Database/MacRegister.h"
#include "config/MacText.h"

#include <cstdio>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kCheckMacUsage =
    "用法: kelvane-cli check-mac ADDR [ADDR2]\n"
    "\n"
    "检查 MAC 地址 ADDR: 格式、站点目录下 db.mdb 中的登记，给出第二个地址 ADDR2 时\n"
    "还要求两者不同。输出 \"可用\" (退出码 0) 或 \"不可用\" (退出码 1)。\n"
    "\n"
    "环境变量:\n"
    "  KELVANE_HOME        站点目录 (download.ini、bin/、db.mdb 所在目录)，默认为 ~/kelvane\n"
    "\n"
    "退出码:\n"
    "  0  可用\n"
    "  1  不可用 (格式不对、已登记、两个地址相同，或无法读取 db.mdb)\n"
    "  2  参数错误\n";

} // namespace

int RunCheckMac(int argc, char** argv)
{
    CCliOptions options("check-mac", {}, 2);
    if (const std::optional<int> exit = options.ParseOrExit(argc, argv, kCheckMacUsage))
        return *exit;
    const std::vector<std::string>& words = options.Words();
    if (words.empty()) {
        std::fputs("缺少要检查的 MAC 地址 (kelvane-cli check-mac --help 查看用法)\n", stderr);
        return 2;
    }
    const std::string address = words[0];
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
            std::fputs("无法查询 MAC 地址登记表，请检查站点目录下的 db.mdb\n", stderr);
            usable = false;
            break;
        case CMacRegister::Lookup::Free:
            break;
        }
    }
    // Two spellings of one address are one address: a board would get it twice.
    if (usable && words.size() == 2 && SameMacAddress(address, words[1]))
        usable = false;
    std::fputs(usable ? "可用\n" : "不可用\n", stdout);
    std::fflush(stdout);
    return usable ? 0 : 1;
}
