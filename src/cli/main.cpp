// kelvane-cli: the station's jobs without a window, for factory rigs, headless stations
// and end-to-end tests. Log lines go to stdout as they come, progress to stderr.
#include "Commands.h"
#include "config/Config.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

#ifndef KELVANE_VERSION
// Used when the build does not define KELVANE_VERSION.
#define KELVANE_VERSION "3.0"
#endif

const char* const kUsage =
    "用法: kelvane-cli 命令 [参数]\n"
    "      kelvane-cli help [命令]     显示本说明或某个命令的说明 (同 kelvane-cli 命令 --help)\n"
    "      kelvane-cli --version       显示版本\n"
    "\n"
    "命令:\n"
    "  loader                      通过 Boot ROM 把 loader.bin 写进 NAND (kelvane-cli loader --help)\n"
    "  download [--items LIST] [--refuse-reused-mac]\n"
    "                              下载镜像到板卡 (kelvane-cli download --help)\n"
    "  serve                       只运行内置 TFTP 服务器 (kelvane-cli serve --help)\n"
    "  update [--ip IP[:PORT]] [--file PATH]\n"
    "                              用 TFTP 向运行中的 RTU 更新程序\n"
    "  check-mac ADDR [ADDR2]      检查 MAC 地址格式及是否已使用\n"
    "  doctor                      检查下载前所需的设置、文件、串口和网络 (kelvane-cli doctor --help)\n"
    "  records [--mac ADDR] [--since DATE] [--plan NAME]\n"
    "                              列出每次作业的记录，例如哪块板写入了某个 MAC 地址\n"
    "\n"
    "环境变量:\n"
    "  KELVANE_HOME        站点目录 (download.ini、bin/、db.mdb 所在目录)，默认为 ~/kelvane\n"
    "  KELVANE_TFTP_PORT   内置 TFTP 服务器的 UDP 端口，默认 69 (绑定 69 需要 root 或\n"
    "                      cap_net_bind_service 权限)；0 表示由系统选择空闲端口\n"
    "  KELVANE_TRACE       设置后把开发者跟踪信息写到标准错误\n"
    "  HOME                用户主目录；未设 KELVANE_HOME 时站点目录为 $HOME/kelvane\n";

using Command = int (*)(int, char**);

struct CommandEntry {
    const char* name;
    Command run;
};

// Find scans this table in order and matches names exactly, so case matters: "Records" is an
// unknown command.
constexpr CommandEntry kCommands[] = {
    {"loader", RunLoader},       {"download", RunDownload}, {"serve", RunServe},
    {"update", RunUpdate},       {"check-mac", RunCheckMac}, {"doctor", RunDoctor},
    {"records", RunRecords},
};

Command Find(const std::string& name)
{
    for (const CommandEntry& entry : kCommands) {
        if (name == entry.name)
            return entry.run;
    }
    return nullptr;
}

// Prints the name and the whole usage text to standard error and returns 2, the argument-error
// code.
int UnknownCommand(const std::string& name)
{
    std::fprintf(stderr, "未知命令: %s\n\n", name.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // No command at all is an error (usage on standard error, exit 2); an explicit --help, -h or a
    // bare "help" asks for the usage (standard output, exit 0).
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        (std::strcmp(argv[1], "help") == 0 && argc == 2)) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0) {
        std::printf("kelvane-cli %s\n", KELVANE_VERSION);
        return 0;
    }
    if (std::strcmp(argv[1], "help") == 0) {
        // "help COMMAND" is "COMMAND --help".
        if (argc > 3) {
            std::fputs("用法: kelvane-cli help [命令]\n", stderr);
            return 2;
        }
        // argc is exactly 3 here, because a bare "help" returned above and extra words were
        // refused, so argv[2] names the command.
        const Command run = Find(argv[2]);
        if (run == nullptr)
            return UnknownCommand(argv[2]);
        std::string name = argv[2];
        std::string help = "--help";
        // A fresh argv shaped like a normal call: command name first, then --help, then a
        // terminating null; name and help own the characters and live until run returns. This path
        // skips PrepareProgramDir.
        char* helpArgv[] = {name.data(), help.data(), nullptr};
        return run(2, helpArgv);
    }
    const Command run = Find(argv[1]);
    if (run == nullptr)
        return UnknownCommand(argv[1]);
    // Only real commands prepare the program directory; a problem is reported on standard error,
    // but the command still runs.
    if (const std::string problem = PrepareProgramDir(); !problem.empty())
        std::fprintf(stderr, "%s\n", problem.c_str());
    // Dropping argv[0] makes the command's own argv[0] its name, the same shape the help path
    // builds.
    return run(argc - 1, argv + 1);
}
