#include "download/Download.h"

#include <chrono>

namespace {
// How long StopDownload waits for the job to notice the stop before it abandons it.
constexpr auto kStopWait = std::chrono::milliseconds(500);
} // namespace

std::uint32_t RoundedCopyLength(std::uint32_t size)
{
    return (size & ~std::uint32_t{0xFFF}) + 0x1000u;
}

CDownload::CDownload(CJobSink& sink, CXModem& console) : sink_(sink), console_(console) {}

CDownload::~CDownload()
{
    console_.Cancel();
    StopDownload();
    JoinFinished();
    // A loader job runs to its end; at shutdown its waits are cut short.
    loaderStop_.store(true);
    samba_.Abort();
    JoinLoader();
}

void CDownload::JoinFinished()
{
    // A job that was stopped has been told to end and leaves at its next poll (or when a
    // bounded serial write returns); one that ended by itself is already gone.
    if (downloadThread_.joinable())
        downloadThread_.join();
}

int CDownload::StartDownloadThread(std::shared_ptr<const PlanSnapshot> plan)
{
    {
        std::lock_guard guard(endLock_);
        if (running_.load() || loaderRunning_.load())
            return 0;
    }
    JoinFinished();
    plan_ = plan ? std::move(plan) : ReadPlanSnapshot();
    record_.Begin(CJobRecord::kDownload);
    record_.UsePlan(plan_);
    record_.Row().items = CJobRecorder::DownloadItems(BootLoader.load(), LinuxKernel.load(),
                                                      FileSystem.load(), Bootargs.load(), Test.load());
    record_.Row().serialPort = SerialPortName.Get();
    stopRequested_.store(false);
    lastResult_.store(-1);
    console_.ClearStop();
    sink_.Open();
    // The busy state goes on before the thread exists, so no second start can slip in.
    sink_.Target().SetBusy();
    running_.store(true);
    downloadThread_ = std::thread([this] { DownloadThread(); });
    return 1;
}

int CDownload::StartLoaderThread()
{
    {
        std::lock_guard guard(endLock_);
        if (running_.load() || loaderRunning_.load())
            return 0;
    }
    // A download job abandoned by a stop is gone before the gate opens again for this job.
    JoinFinished();
    JoinLoader();
    loaderStop_.store(false);
    lastResult_.store(-1);
    record_.Begin(CJobRecord::kLoader);
    record_.Row().serialPort = SerialPortName.Get();
    samba_.Resume();
    sink_.Open();
    sink_.Target().SetBusy();
    loaderRunning_.store(true);
    loaderThread_ = std::thread([this] { LoaderThread(); });
    return 1;
}

void CDownload::RequestLoaderStop()
{
    loaderStop_.store(true);
}

bool CDownload::WaitLoaderEnd(int timeoutMs)
{
    std::unique_lock guard(endLock_);
    auto done = [this] { return !loaderRunning_.load(); };
    if (timeoutMs < 0) {
        ended_.wait(guard, done);
        return true;
    }
    return ended_.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
}

void CDownload::JoinLoader()
{
    if (loaderThread_.joinable())
        loaderThread_.join();
}

void CDownload::StopDownload()
{
    // The stop does not end a loader job, nor clear the busy state it holds: no other job
    // may start while it has the boot-ROM link.
    if (loaderRunning_.load())
        return;
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    // The gate closes first: a job that notices the stop fails its command, and the failure
    // line it then writes must not reach the console. From here on the dialogue writes
    // nothing to the board, and the job sees the request at its next poll.
    sink_.Close();
    stopRequested_.store(true);
    console_.RequestStop();
    {
        std::unique_lock guard(endLock_);
        if (!ended_.wait_until(guard, deadline, [this] { return !running_.load(); })) {
            // Still inside a bounded wait: abandoned here, joined at the next start or at
            // destruction. It can no longer reach the board or the log.
            running_.store(false);
        }
    }
    sink_.Target().SetIdle();
}

bool CDownload::WaitJobEnd(int timeoutMs)
{
    std::unique_lock guard(endLock_);
    auto done = [this] { return !running_.load(); };
    if (timeoutMs < 0) {
        ended_.wait(guard, done);
        return true;
    }
    return ended_.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
}

void CDownload::SetJobEndHook(std::function<void()> hook)
{
    std::lock_guard guard(endLock_);
    jobEndHook_ = std::move(hook);
}

const PlanSnapshot& CDownload::Plan()
{
    if (!plan_)
        plan_ = ReadPlanSnapshot();
    return *plan_;
}

void CDownload::Log(const std::string& text)
{
    record_.Line(text);
    sink_.AppendLog(text);
}

int CDownload::Send(const std::string& line)
{
    if (Stopped())
        return 0;
    const int result = console_.SendCommand(line);
    if (result >= 1)
        record_.Command(line);
    return result;
}

void CDownload::DownloadThread()
{
    // Which plan the images and settings come from, before anything reaches the board.
    const CurrentPlan& chosen = Plan().plan;
    Log(chosen.name.empty() ? std::string("未选择下载方案，使用 bin/ 下的默认文件\r\n")
                            : "使用方案: " + chosen.name + "\r\n");
    int result = 0;
    if (PrepareNetworkAndBootloader(BootLoader.load()) >= 1 && !Stopped()) {
        if (Test.load() == 1) {
            // The test image alone; the other items are not looked at.
            result = DownloadTest() >= 1 ? 1 : 0;
            if (result == 1)
                Log("->系统测试程序下载完成<-\r\n");
        } else {
            struct Stage {
                const std::atomic<int>& flag;
                int (CDownload::*run)();
            };
            const Stage stages[] = {{LinuxKernel, &CDownload::DownloadKernel},
                                    {FileSystem, &CDownload::DownloadFileSystem},
                                    {Bootargs, &CDownload::SetMacAndBootargs}};
            result = 1;
            for (const auto& stage : stages) {
                if (stage.flag.load() != 1)
                    continue;
                if (Stopped() || (this->*stage.run)() < 1) {
                    result = 0;
                    break;
                }
            }
            if (result == 1) {
                // The addresses were sent and saved: the plan moves on to the next board's.
                if (Bootargs.load() == 1 && Plan().automac && !Stopped())
                    AdvancePlanMacs();
                Log("->系统下载完成<-\r\n");
            }
        }
    }
    // The row is in the records before anyone hears of the end.
    const std::string recordProblem = record_.Finish(
        Stopped() ? CJobRecord::kStopped : result == 1 ? CJobRecord::kSucceeded : CJobRecord::kFailed);
    if (!recordProblem.empty())
        Log(recordProblem);
    {
        std::lock_guard guard(endLock_);
        const bool stopped = Stopped();
        if (!stopped)
            lastResult_.store(result);
        // Not running any more before the hook runs: whoever looks at IsDownloadRunning from
        // now on acts itself, whoever looked before is served by the hook. The busy state
        // clears last, so no new start can come between.
        running_.store(false);
        if (!stopped && jobEndHook_)
            jobEndHook_();
        sink_.SetIdleIfOpen();
    }
    ended_.notify_all();
}
