// kelvane-cli loader: the window's "开始下载Loader" without a window. The boot-ROM link is
// opened under the serial port of download.ini; the job always runs to its closing line.
// Ctrl-C is honoured between the job's steps only (never inside a transfer or an applet
// run), and says so.
#include "CliConsole.h"
#include "CliOptions.h"
#include "StopSignals.h"
#include "Commands.h"

#include "config/Config.h"
#include "config/IniFile.h"
#include "station/Station.h"

#include <cstdio>
#include <optional>
#include <string>

namespace {

const char* const kHelp =
    "用法: kelvane-cli loader\n"
    "\n"
    "通过处理器的 Boot ROM 把当前下载方案的 loader.bin (TreskBoot) 写进 NAND flash，\n"
    "与窗口中的“开始下载Loader”相同。板卡须先把 Nand 拨码拨到 OFF 再上电。\n"
    "链路用 download.ini 的 [Serial] Port：调试串口 (COM1、/dev/ttyS0 ...) 或\n"
    "Boot ROM 的 USB 口 (/dev/ttyACM0)。applet 文件在当前目录的\n"
    "tcl_lib/at91sam9x25-ek/ 下，没有时在站点目录的同名目录下。\n"
    "日志写到标准输出。按 Ctrl-C 时在当前步骤结束后停止 (传输和 applet 运行中不打断)。\n"
    "\n"
    "环境变量:\n"
    "  KELVANE_HOME        站点目录 (download.ini、bin/、db.mdb 所在目录)，默认为 ~/kelvane\n"
    "\n"
    "退出码:\n"
    "  0  TreskBoot下载Ok\n"
    "  1  TreskBoot下载Failed (原因写在标准输出)，或按了 Ctrl-C\n"
    "  2  未能开始 (参数错误)\n";

} // namespace

int RunLoader(int argc, char** argv)
{
    CCliOptions options("loader", {});
    if (const std::optional<int> exit = options.ParseOrExit(argc, argv, kHelp))
        return *exit;

    CStopSignals stopSignals; // before any thread of the station exists

    // The serial port's name as the console settles it at start-up ("COM1" when none).
    {
        CIniFile ini(IniPath());
        const std::string port = ini.GetString("Serial", "Port", "");
        SerialPortName.Set(port.empty() ? "COM1" : port);
    }

    CCliEvents events;
    int code = 2;
    {
        CStation station;
        station.Sink().Listen(&events);
        if (station.StartLoader() == 1) {
            bool told = false;
            while (!station.Engine().WaitLoaderEnd(0)) {
                if (stopSignals.Wait(100) && !told) {
                    std::fputs("已收到 Ctrl-C：Loader下载将在当前步骤结束后停止，请稍候\n", stderr);
                    station.Engine().RequestLoaderStop();
                    told = true;
                }
            }
            code = station.Engine().LastJobResult() == 1 ? 0 : 1;
        }
        station.Sink().Listen(nullptr); // everything reported so far is written first
        events.Finish();
    }
    return code;
}
