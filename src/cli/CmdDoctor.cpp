// kelvane-cli doctor: what a first real board needs, checked one by one without touching a
// board or sending a packet. One line per check: "ok", or the problem and what to do.
#include "Commands.h"

#include "doctor/StationCheck.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* const kDoctorHelp =
    "用法: kelvane-cli doctor\n"
    "\n"
    "检查第一块板卡下载前所需的一切，每项一行：ok，或问题及处理办法。\n"
    "检查项: 站点目录、download.ini、当前方案及其镜像 (存在、大小不超过 flash 区域)、\n"
    "串口 ([Serial] Port: 存在、可独占打开)、TFTP 端口 (可绑定、未被占用)、\n"
    "PC 地址 ([Net] PCIP 是本机地址、与 RTUIP 同一网段)、db.mdb (可读)、\n"
    "Loader 的 applet 目录 (tcl_lib/at91sam9x25-ek)。不连接板卡，不发送任何数据。\n"
    "\n"
    "环境变量:\n"
    "  KELVANE_HOME        站点目录 (download.ini、bin/、db.mdb 所在目录)，默认为 ~/kelvane\n"
    "  KELVANE_TFTP_PORT   内置 TFTP 服务器的 UDP 端口，默认 69\n"
    "\n"
    "退出码:\n"
    "  0  全部 ok\n"
    "  1  至少一项有问题\n"
    "  2  参数错误\n";

} // namespace

int RunDoctor(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kDoctorHelp, stdout);
            return 0;
        }
        std::fprintf(stderr, "未知参数: %s (kelvane-cli doctor --help 查看用法)\n", arg.c_str());
        return 2;
    }
    const std::vector<StationCheckResult> results = CStationCheck::Run();
    for (const StationCheckResult& result : results)
        std::printf("%s\n", result.Line().c_str());
    std::fflush(stdout);
    return CStationCheck::AllOk(results) ? 0 : 1;
}
