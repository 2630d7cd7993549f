// kelvane-cli download: the window's start-download command without a window. The same
// download.ini, plan, pre-start checks, TFTP server and job; Ctrl-C is the stop command.
#include "CliConsole.h"
#include "CliOptions.h"
#include "StopSignals.h"
#include "Commands.h"

#include "records/ReusedMacs.h"
#include "station/Station.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <cstring>
#include <string>

namespace {

const char* const kHelp =
    "用法: kelvane-cli download [--items LIST] [--refuse-reused-mac]\n"
    "\n"
    "通过串口驱动板卡的 U-Boot，由内置 TFTP 服务器提供当前下载方案的镜像，\n"
    "写入 flash，最后设置 MAC 地址和启动参数。与窗口中的“开始下载”相同：\n"
    "同一个 download.ini、下载方案和启动前检查。日志写到标准输出，进度写到标准错误。\n"
    "按 Ctrl-C 停止下载。\n"
    "\n"
    "  --items LIST   逗号分隔的下载项目 (不区分大小写):\n"
    "                 BootLoader, Linux-Kernel, FileSystem, Bootargs, Test，或 none\n"
    "                 默认: BootLoader,Linux-Kernel,FileSystem,Bootargs\n"
    "                 选了 Test 时，准备工作之后只下载测试程序 (选了 BootLoader 时先写引导程序)\n"
    "  --refuse-reused-mac\n"
    "                 要写入的 MAC 地址在记录中已写入过别的板卡时不开始下载 (退出码 2)；\n"
    "                 不加此参数时只给出警告行\n"
    "\n"
    "环境变量:\n"
    "  KELVANE_HOME        站点目录 (download.ini、bin/、db.mdb 所在目录)，默认为 ~/kelvane\n"
    "  KELVANE_TFTP_PORT   内置 TFTP 服务器的 UDP 端口，默认 69\n"
    "\n"
    "退出码:\n"
    "  0  下载完成 (写出了完成行)\n"
    "  1  某一步失败，或用户停止了下载\n"
    "  2  未能开始 (参数错误、串口无法打开、TFTP 服务无法启动、未指定计算机IP；\n"
    "     提示之后的一行说明原因和解决办法)\n";

std::string Lower(std::string text)
{
    // Goes through unsigned char, so bytes above 0x7F reach tolower as valid values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Parses LIST into items; false (with a message) on an unknown name.
bool ParseItems(const std::string& list, DownloadItems& items)
{
    // Every item starts off, so only the named ones are downloaded.
    items = DownloadItems{0, 0, 0, 0, 0};
    std::string whole = Lower(list);
    whole.erase(0, whole.find_first_not_of(" \t"));
    whole.erase(whole.find_last_not_of(" \t") + 1);
    // "none" is matched on the whole trimmed, lowered list, so " None " also selects nothing.
    if (whole == "none")
        return true;
    // A list of only blanks is not empty here; it fails below as an unknown, empty name.
    if (list.empty()) {
        std::fputs("--items 不能为空；不下载任何镜像请用 --items none\n", stderr);
        return false;
    }
    std::size_t start = 0;
    // Runs once per comma-separated piece, the last one included. For "a,b" (size 3) it reads "a"
    // from 0, then "b" from 2, and stops when start reaches 4. A trailing comma leaves an empty
    // piece, which is rejected.
    while (start <= list.size()) {
        // find returns npos past the last comma; min turns it into the list's end.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        // Blanks around a name are allowed ("BootLoader, Test" as the help writes it).
        std::string name = Lower(list.substr(start, comma - start));
        // On an all-blank piece both erases leave the name empty.
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name == "bootloader")
            items.bootLoader = 1;
        else if (name == "linux-kernel")
            items.linuxKernel = 1;
        else if (name == "filesystem")
            items.fileSystem = 1;
        else if (name == "bootargs")
            items.bootargs = 1;
        else if (name == "test")
            items.test = 1;
        else {
            std::fprintf(stderr,
                         "未知的下载项目: %s (可选 BootLoader, Linux-Kernel, FileSystem, Bootargs, "
                         "Test 或 none)\n",
                         name.c_str());
            return false;
        }
        start = comma + 1;
    }
    return true;
}

} // namespace

int RunDownload(int argc, char** argv)
{
    CCliOptions options("download", {{"--items", true}, {"--refuse-reused-mac", false}});
    if (const std::optional<int> exit = options.ParseOrExit(argc, argv, kHelp))
        return *exit;
    DownloadItems items;
    // A bad list returns 2 before the stop signals are set up or the station starts.
    if (options.Has("--items") && !ParseItems(options.Value("--items", ""), items))
        return 2;
    const bool refuseReusedMac = options.Has("--refuse-reused-mac");

    CStopSignals stopSignals; // before any thread of the station exists

    CCliEvents events;
    // Stays 2 when preparing, the reused-MAC check or the start fails.
    int code = 2;
    {
        CStation station;
        station.SetFrontEnd(FrontEnd::CommandLine);
        station.Sink().Listen(&events);
        station.StartUp();
        // Addresses a board already got: a warning line each, or the refusal on request.
        auto macsMayGo = [&] {
            // The flag is true only when Bootargs is selected without Test.
            const auto reused = FindReusedMacs(*station.PreparedPlan(), items.bootargs == 1 && items.test != 1,
                                               CRecordBook());
            for (const ReusedMac& r : reused)
                station.Sink().AppendLog(r.WarningLine());
            if (reused.empty() || !refuseReusedMac)
                return true;
            station.Sink().AppendLog(ReusedMacRefusalLine());
            return false;
        };
        // Short-circuit order matters: the MAC check needs a prepared plan, and a refusal must
        // come before any job starts.
        if (station.PrepareDownload() == 1 && macsMayGo() && station.StartDownload(items) == 1) {
            bool stopped = false;
            while (station.Engine().IsDownloadRunning()) {
                // Checks for Ctrl-C every 100 ms while the job runs; a stop ends the loop at once.
                if (stopSignals.Wait(100)) {
                    station.StopDownload();
                    stopped = true;
                    break;
                }
            }
            // A stopped download counts as a failure (1), whatever the job's last result says.
            code = !stopped && station.Engine().LastJobResult() == 1 ? 0 : 1;
        }
        station.Sink().Listen(nullptr); // everything reported so far is written first
        // Clears the live progress line only after the sink has been detached, so no later status
        // repaint draws it again.
        events.Finish();
    }
    return code;
}
