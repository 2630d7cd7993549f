// kelvane-cli: the station's jobs without a window, for factory rigs, headless stations
// and end-to-end tests. Log lines go to stdout as they come, progress to stderr.
#include "Commands.h"
#include "config/Config.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const kUsage =
    "用法: kelvane-cli 命令 [参数]\n"
    "\n"
    "命令:\n"
    "  loader                      通过 Boot ROM 把 loader.bin 写进 NAND (kelvane-cli loader --help)\n"
    "  download [--items LIST]     下载镜像到板卡 (kelvane-cli download --help)\n"
    "  serve                       只运行内置 TFTP 服务器 (kelvane-cli serve --help)\n"
    "  update [--ip IP[:PORT]] [--file PATH]\n"
    "                              用 TFTP 向运行中的 RTU 更新程序\n"
    "  check-mac ADDR [ADDR2]      检查 MAC 地址格式及是否已使用\n"
    "  doctor                      检查下载前所需的设置、文件、串口和网络 (kelvane-cli doctor --help)\n"
    "  records [--mac ADDR] [--since DATE] [--plan NAME]\n"
    "                              列出每次作业的记录，例如哪块板写入了某个 MAC 地址\n"
    "\n"
    "环境变量:\n"
    "  KELVANE_HOME        程序目录 (download.ini、bin\\ 所在目录)，默认为 ~/kelvane (首次启动时建立)\n"
    "  KELVANE_TFTP_PORT   内置 TFTP 服务器的 UDP 端口，默认 69\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (const std::string problem = PrepareProgramDir(); !problem.empty())
        std::fprintf(stderr, "%s\n", problem.c_str());
    const std::string command = argv[1];
    if (command == "serve")
        return RunServe(argc - 1, argv + 1);
    if (command == "update")
        return RunUpdate(argc - 1, argv + 1);
    if (command == "download")
        return RunDownload(argc - 1, argv + 1);
    if (command == "loader")
        return RunLoader(argc - 1, argv + 1);
    if (command == "check-mac")
        return RunCheckMac(argc - 1, argv + 1);
    if (command == "doctor")
        return RunDoctor(argc - 1, argv + 1);
    if (command == "records")
        return RunRecords(argc - 1, argv + 1);
    std::fprintf(stderr, "未知命令: %s\n\n", command.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}
