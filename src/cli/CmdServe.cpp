// kelvane-cli serve: the built-in TFTP server alone, with the current plan's file table,
// until Ctrl-C. For an operator who drives a board by hand, and for testing the server.
#include "CliConsole.h"
#include "CliOptions.h"
#include "StopSignals.h"
#include "Commands.h"

#include "hmsg/MsgEx.h"
#include "station/StartCause.h"
#include "tftp/PlanFiles.h"
#include "tftp/TftpServer.h"

#include <cstdio>
#include <optional>
#include <string>

namespace {

const char* const kHelp =
    "用法: kelvane-cli serve\n"
    "\n"
    "只运行内置 TFTP 服务器：与窗口相同，载入当前下载方案的文件表，只提供表中的文件\n"
    "(loader.bin、flashboot.bin、target.img、u-boot.bin、zImage、test.bin；方案中为空的\n"
    "项目使用 bin/ 下的同名文件)。每条日志到达时写到标准输出；标准错误是终端时显示进度。\n"
    "按 Ctrl-C 停止服务器。\n"
    "\n"
    "环境变量:\n"
    "  KELVANE_HOME        站点目录 (download.ini、bin/、db.mdb 所在目录)，默认为 ~/kelvane\n"
    "  KELVANE_TFTP_PORT   服务器的 UDP 端口，默认 69 (绑定 69 需要 root 或\n"
    "                      cap_net_bind_service 权限)；0 表示由系统选择空闲端口\n"
    "\n"
    "启动后在标准错误写出一行 \"TFTP 服务器已启动，UDP 端口 N\"。\n"
    "\n"
    "退出码:\n"
    "  0  按 Ctrl-C (或收到 SIGTERM) 后正常停止\n"
    "  1  服务器无法启动 (端口被占用、没有权限或 KELVANE_TFTP_PORT 不是端口号)\n"
    "  2  参数错误\n";

} // namespace

int RunServe(int argc, char** argv)
{
    CCliOptions options("serve", {});
    if (const std::optional<int> exit = options.ParseOrExit(argc, argv, kHelp))
        return *exit;

    CStopSignals stopSignals; // before the server's worker exists

    CStdoutConsole console;
    CStderrProgressPane pane;
    CMsgEx sink;
    sink.AttachToMainWindow(&pane, &console);
    int code = 0;
    {
        CTftpServer server(sink);
        LoadPlan(server);
        if (server.Start() != 1) {
            // The same line as a refused download start gives.
            std::fprintf(stderr, "TFTP 服务器无法启动：%s\n", TftpStartCause(server).c_str());
            code = 1;
        } else {
            std::fprintf(stderr, "TFTP 服务器已启动，UDP 端口 %u，按 Ctrl-C 停止\n",
                         static_cast<unsigned>(server.BoundPort()));
            std::fflush(stderr);
            stopSignals.Wait(-1);
            server.Stop();
        }
    }
    pane.Finish();
    sink.AttachToMainWindow(nullptr, nullptr);
    return code;
}
