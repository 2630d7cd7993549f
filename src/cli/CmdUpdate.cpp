// kelvane-cli update: the program-update transfer of the update dialog, without a window.
#include "CliConsole.h"
#include "CliOptions.h"
#include "StopSignals.h"
#include "Commands.h"

#include "tftp/UpdateTransfer.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace {

const char* const kHelp =
    "用法: kelvane-cli update [--ip TARGET] [--file PATH]\n"
    "\n"
    "用 TFTP 写请求 (512 字节数据块) 把程序文件发送到运行中的 RTU，与窗口中的\n"
    "“更新程序”相同。结果信息写到标准输出，进度写到标准错误。按 Ctrl-C 取消。\n"
    "\n"
    "  --ip TARGET   RTU 的 IPv4 地址或主机名，可带 \":端口\" (默认端口 69)\n"
    "                默认: 192.168.100.75\n"
    "  --file PATH   要发送的文件：绝对路径，或相对于站点目录的路径 (\\ 和 / 都是分隔符)\n"
    "                默认: bin/sam_rtu.bin。发给 RTU 的文件名是最后一个分隔符之后的部分\n"
    "\n"
    "环境变量:\n"
    "  KELVANE_HOME        站点目录 (download.ini、bin/、db.mdb 所在目录)，默认为 ~/kelvane\n"
    "  KELVANE_TFTP_PORT   只用于内置 TFTP 服务器，不影响 update；RTU 的端口请用\n"
    "                      --ip 地址:端口 指定\n"
    "\n"
    "退出码:\n"
    "  0  更新程序成功 (RTU 确认了最后一个数据块)\n"
    "  1  更新失败或被取消 (原因写在标准输出)\n"
    "  2  参数错误\n";

} // namespace

// Runs the transfer on its own thread and polls it every 200 ms, refreshing the progress pane and
// checking for a stop signal without blocking; once the transfer has ended, its message goes to
// standard output and only a Result() of 1 becomes exit code 0.
int RunUpdate(int argc, char** argv)
{
    CCliOptions options("update", {{"--ip", true}, {"--file", true}});
    if (const std::optional<int> exit = options.ParseOrExit(argc, argv, kHelp))
        return *exit;
    const std::string target = options.Value("--ip", CUpdateTransfer::kDefaultTarget);
    const std::string file = options.Value("--file", CUpdateTransfer::kDefaultFile);

    // If a worker thread started with these signals unblocked, a Ctrl-C could be delivered to it
    // and take the default action of ending the process instead of reaching Wait.
    CStopSignals stopSignals; // before the transfer's thread exists

    CStderrProgressPane pane;
    int result = 0;
    std::string message;
    {
        CUpdateTransfer transfer;
        transfer.Target().Set(target);
        transfer.FileText().Set(file);
        transfer.Start();
        // The dialog's 200 ms timer: show the progress until the transfer ends.
        while (!transfer.WaitFor(std::chrono::milliseconds(200))) {
            pane.SetPos(transfer.Progress());
            pane.SetMessageText(std::to_string(transfer.Progress()) + "%");
            pane.Repaint();
            // A stop signal only asks the transfer to cancel; the loop keeps polling until WaitFor
            // reports the end, so Result and Message describe the finished transfer.
            if (stopSignals.Wait(0))
                transfer.Cancel();
        }
        transfer.Cancel(); // joins the finished thread
        result = transfer.Result();
        message = transfer.Message();
    }
    pane.Finish();
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
    return result == 1 ? 0 : 1;
}
