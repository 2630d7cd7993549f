/*
 * Wires the shared console objects together and carries out the commands both front ends use,
 * turning each refused step into a message box with a cause line from StartCause. A job's end
 * reaches JobEnded through the engine's end hook or through StopDownload; jobOpen_ makes sure it
 * is reported once. closePending_ makes a port close asked for during a job happen once, by
 * whichever path sees it first. startUpCause_ and startUpStamp_ keep what start-up found about
 * download.ini until the file changes.
 */
#include "station/Station.h"

#include "config/Config.h"
#include "config/IniFile.h"
#include "config/PlanSnapshot.h"
#include "hmsg/Trace.h"
#include "tftp/PlanFiles.h"

#include <sys/stat.h>

namespace {

// What tells whether download.ini changed: its file, size and change time ("" when missing).
std::string IniStamp()
{
    // Device and inode reveal a replaced file, while size and nanosecond modification time reveal
    // an edited one; any such change gives a different string.
    struct stat st {};
    if (::stat(IniPath().c_str(), &st) != 0)
        return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

} // namespace

// Members are built in declaration order, so the sinks and the serial port exist before the
// console and the engine that are given them.
CStation::CStation(XModemTiming timing)
    : jobSink_(sink_), console_(serial_, jobSink_, timing), tftp_(sink_),
      engine_(jobSink_, console_)
{
    // A port close asked for while a job ran is carried out when the job ends.
    engine_.SetJobEndHook([this] {
        // exchange clears the flag as it reads it, so the hook, StopDownload and ClosePort cannot
        // each close the port for one request.
        if (closePending_.exchange(false))
            serial_.Close();
        JobEnded(engine_.LastJobResult());
    });
}

CStation::CStation(INotifier& notifier, XModemTiming timing) : CStation(timing)
{
    notifier_ = &notifier;
}

CStation::~CStation()
{
    // The hook is cleared first so that a job ending during teardown no longer calls back into
    // this object; the console and engine are then stopped before the server and port they use.
    engine_.SetJobEndHook({});
    console_.Cancel();
    engine_.StopDownload();
    tftp_.Stop();
    serial_.Close();
}

void CStation::StartUp()
{
    // A failed TFTP start is only reported here; start-up goes on, and PreStartChecks tries the
    // start again before a download.
    if (tftp_.Start() != 1) {
        Trace("tftp服务启动失败，可能端口被占用");
        Refuse("tftp服务启动失败，可能打开了多个下载程序或者UDP端口69被其他程序占用",
               TftpStartCause(tftp_));
    }
    // Taken before the port is written back, since that write may create or fill download.ini and
    // hide that it was missing or empty.
    startUpCause_ = StationFolderCause(frontEnd_);
    CIniFile ini(IniPath());
    std::string port = ini.GetString("Serial", "Port", "");
    if (port.empty()) {
        port = "COM1";
        ini.WriteString("Serial", "Port", port);
        if (!startUpCause_.empty())
            startUpCause_ += " (启动时只写入了默认串口 COM1)";
    }
    // Stamped after the write, so FolderCause can later tell whether download.ini is still what
    // start-up left.
    startUpStamp_ = IniStamp();
    SerialPortName.Set(port);
    LoadPlan();
}

void CStation::LoadPlan()
{
    ::LoadPlan(tftp_);
}

int CStation::PreStartChecks()
{
    // Closed and opened again so that a changed port name takes effect, because Open on an open
    // port keeps its old settings.
    if (serial_.IsOpen() == 1)
        serial_.Close();
    const std::string portName = SerialPortName.Get();
    // 115200 baud, 8 data bits, no parity (0) and one stop bit (0).
    if (serial_.Open(portName, 115200, 8, 0, 0) != 1) {
        // The port's name comes from download.ini: a folder or file that cannot be read is
        // the first cause.
        std::string cause = FolderCause();
        if (cause.empty())
            cause = SerialOpenCause(portName, serial_.LastOpenError(), frontEnd_);
        Refuse("串口无法打开，请重新配置串口\r\n通过菜单 工具->选项", cause);
        return 0;
    }
    // Started only when it is not already running, so a server that started at start-up is kept.
    if (tftp_.IsRunning() != 1 && tftp_.Start() != 1) {
        Refuse("TFTP服务无法启动，请确认UDP端口(69)是否被占用", TftpStartCause(tftp_));
        return 0;
    }
    CIniFile ini(IniPath());
    if (ini.GetString("Net", "PCIP", "").empty()) {
        std::string cause = FolderCause();
        if (cause.empty())
            cause = MissingPcIpCause(frontEnd_);
        Refuse("未指定计算机IP", cause);
        return 0;
    }
    return 1;
}

std::string CStation::FolderCause()
{
    std::string cause = StationFolderCause(frontEnd_);
    // Example: start-up found download.ini missing and wrote COM1 into a new file. The file now
    // reads as valid, but while its stamp still matches the start-up one, the missing-file cause
    // is still reported.
    if (cause.empty() && !startUpCause_.empty() && IniStamp() == startUpStamp_)
        cause = startUpCause_;
    return cause;
}

void CStation::Refuse(const std::string& text, const std::string& cause)
{
    MessageBox(cause.empty() ? text : text + "\r\n" + cause);
}

int CStation::PrepareDownload()
{
    if (!CanStart())
        return 0;
    if (PreStartChecks() != 1)
        return 0;
    prepared_ = ReadPlanSnapshot();
    ::LoadPlan(tftp_, *prepared_);
    return 1;
}

int CStation::StartDownload(const DownloadItems& items)
{
    if (!CanStart())
        return 0;
    engine_.BootLoader.store(items.bootLoader);
    engine_.LinuxKernel.store(items.linuxKernel);
    engine_.FileSystem.store(items.fileSystem);
    engine_.Bootargs.store(items.bootargs);
    engine_.Test.store(items.test);
    // The prepared plan is taken over and cleared, so a later start without a new PrepareDownload
    // reads the plan afresh instead of reusing this one.
    std::shared_ptr<const PlanSnapshot> plan = std::move(prepared_);
    prepared_.reset();
    if (!plan) {
        plan = ReadPlanSnapshot();
        ::LoadPlan(tftp_, *plan);
    }
    // Marked open before the thread starts so that the job's end is not lost; on failure the
    // previous value is put back, leaving any earlier unreported job as it was.
    const bool wasOpen = jobOpen_.exchange(true);
    if (engine_.StartDownloadThread(std::move(plan)) != 1) {
        jobOpen_.store(wasOpen);
        return 0;
    }
    return 1;
}

int CStation::StartLoader()
{
    if (serial_.IsOpen() == 1)
        serial_.Close();
    const bool wasOpen = jobOpen_.exchange(true);
    if (engine_.StartLoaderThread() != 1) {
        jobOpen_.store(wasOpen);
        return 0;
    }
    return 1;
}

void CStation::StopDownload()
{
    engine_.StopDownload();
    sink_.AppendLog("\r\n用户停止下载。\r\n");
    if (closePending_.exchange(false))
        serial_.Close();
    // -1 marks a stop by the user; jobOpen_ makes sure only one of this call and the end hook
    // reports the job.
    JobEnded(-1);
}

void CStation::MessageBox(const std::string& text)
{
    if (notifier_ != nullptr)
        notifier_->MessageBox(text);
    else
        sink_.RequestMessageBox(text);
}

void CStation::JobEnded(int result)
{
    if (jobOpen_.exchange(false))
        sink_.ReportJobEnded(result);
}

void CStation::ClosePort()
{
    // The flag is set before the running check, so a job that ends in between still sees it in its
    // end hook; the exchange lets only one of the two close the port.
    closePending_.store(true);
    if (!engine_.IsDownloadRunning() && closePending_.exchange(false))
        serial_.Close();
}

int CStation::ConfirmExit(const std::function<bool(const std::string&)>& askYesNo)
{
    // With neither busy flag set, the window closes without asking.
    if (sink_.IsBusy() == 0 && sink_.IsBusy2() == 0)
        return 1;
    return askYesNo("正在下载，确认退出吗？") ? 1 : 0;
}
