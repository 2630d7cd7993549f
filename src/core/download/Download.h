// The download engine: one job at a time on a worker thread of its own. A download job
// catches the board's boot loader on the serial console and has it fetch each selected image
// from the station's TFTP server and write it into flash, then sets the board's MAC addresses
// and boot arguments. A loader job writes the first-stage boot loader (TreskBoot) into the
// NAND flash of a board waiting in its processor's boot ROM, through the boot-ROM automation
// object the engine owns.
#pragma once

#include "config/PlanSnapshot.h"
#include "download/JobSink.h"
#include "records/JobRecorder.h"
#include "samba/At91BootDll.h"
#include "xmodem/XModem.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Board constants shared by the stages.
namespace Board {
inline constexpr std::uint32_t kRamLoadAddress = 0x20008000;
inline constexpr std::uint32_t kFlashbootRoom = 0x20000;   // 0x10000000 .. 0x1001FFFF
inline constexpr std::uint32_t kUbootRoom = 0x60000;       // 0x10020000 .. end of the boot erase
inline constexpr std::uint32_t kKernelRoom = 0x250000;     // 0x10100000
inline constexpr std::uint32_t kFileSystemRoom = 0xC00000; // 0x10400000
inline constexpr std::uint32_t kTestRoom = 0x80000;        // NAND 0x80000
// Buffers the command lines are formatted into (the terminating zero included).
inline constexpr std::size_t kSetenvBuffer = 250;
inline constexpr std::size_t kFlashBuffer = 200;
} // namespace Board

// Copy length of the kernel and the test image: the size with its low 12 bits cleared, plus
// 0x1000 (so a whole multiple of 0x1000 still gains 0x1000, and 0 gives 0x1000).
std::uint32_t RoundedCopyLength(std::uint32_t size);

// The five boxes of the item dialog, in the engine's flag order.
struct DownloadItems {
    int bootLoader = 1;
    int linuxKernel = 1;
    int fileSystem = 1;
    int bootargs = 1;
    int test = 0;
};

class CDownload {
public:
    // sink: the job's gated sink (it forwards to the console's sink and carries its busy
    // state); console: the board console dialogue, built on the same job sink.
    CDownload(CJobSink& sink, CXModem& console);
    CDownload(const CDownload&) = delete;
    CDownload& operator=(const CDownload&) = delete;
    virtual ~CDownload();

    // Item flags, copied from the item dialog by the console before every start.
    std::atomic<int> BootLoader{1};
    std::atomic<int> LinuxKernel{1};
    std::atomic<int> FileSystem{1};
    std::atomic<int> Bootargs{1};
    std::atomic<int> Test{0};

    // 1 the job was started; 0 a job is still running (two jobs never run at once). The job
    // works from plan, the plan read when the download was prepared (the TFTP server serves
    // the same copy); without one it reads the current plan now.
    int StartDownloadThread(std::shared_ptr<const PlanSnapshot> plan = {});
    // Starts the loader job on its own thread: 1 started; 0 a job is still running. The job
    // opens the boot-ROM link under SerialPortName (close the console's serial port first),
    // reads the plan's loader.bin once, and always runs to its closing line.
    int StartLoaderThread();
    // Stops a running download job: it returns within about 500 ms; from then on the job
    // sends nothing to the board and reports nothing. Clears the busy state. A loader job is
    // not stopped by it and keeps the busy state until its end.
    void StopDownload();
    // Asks the loader job to end at its next step boundary (never inside a transfer or an
    // applet run); it then writes a line saying so and ends with its failure line.
    void RequestLoaderStop();
    bool IsLoaderRunning() const { return loaderRunning_.load(); }
    // Waits until no loader job runs, at most timeoutMs (negative: no limit). True when none runs.
    bool WaitLoaderEnd(int timeoutMs);
    // The boot-ROM automation object the loader job uses (tests shorten its waits).
    CAt91BootDll& Samba() { return samba_; }

    // A download job is running (not yet ended and not stopped).
    bool IsDownloadRunning() const { return running_.load(); }
    // Result of the last job that ended by itself: 1 it wrote its completion line (for a
    // loader job: "TreskBoot下载Ok."), 0 it failed; -1 no job ended yet or the last one was
    // stopped.
    int LastJobResult() const { return lastResult_.load(); }
    // Waits until no download job runs, at most timeoutMs (negative: no limit).
    // Returns true when none runs.
    bool WaitJobEnd(int timeoutMs);
    // Called on the job's thread when a job (download or loader) ends by itself:
    // IsDownloadRunning and IsLoaderRunning are already false, the busy state is still set.
    void SetJobEndHook(std::function<void()> hook);

    // The job and its stages; public for tests that drive a scripted board. Each stage
    // returns 1 on success and 0 on failure, after writing its own failure line.
    void DownloadThread();
    int PrepareNetworkAndBootloader(int bootLoader);
    int DownloadKernel();
    int DownloadFileSystem();
    int DownloadTest();
    int SetMacAndBootargs();

private:
    void Log(const std::string& text);
    // The job's plan (read now when a stage runs without a job, as some tests do).
    const PlanSnapshot& Plan();
    bool Stopped() const { return stopRequested_.load(); }
    // The command line, or nothing (after a log line naming the value) when it would not fit
    // its buffer.
    std::optional<std::string> Compose(const std::string& prefix, const std::string& value,
                                       const char* valueName, std::size_t buffer);
    // Refuses an image (its file or its copy length) larger than its flash region before
    // anything touches the flash.
    bool Fits(const char* file, std::uint32_t copyLength, std::uint32_t room);
    // The fetch of image key: the command, then the board's own count of the bytes it
    // received ("Bytes transferred = N") checked against the plan's copy. 1 fetched.
    int Fetch(const char* key, const std::string& command);
    // False (after a line naming the value) when a MAC address the stage would send is not
    // an address a board can be given.
    bool CheckMac(const char* name, const std::string& value);
    int Send(const std::string& line);
    // The three commands of an image stage and the log line of each outcome.
    struct ImageSteps {
        const char* key;
        const char* fetch;
        const char* fetchFailed;
        const char* erase;
        const char* eraseFailed;
        std::string copy; // the copy command up to its length ("... 0x")
        const char* done;
        const char* copyFailed;
    };
    // Fetch, erase, copy with copyLength: 1 done, 0 failed (after the step's failure line).
    int WriteImage(const ImageSteps& steps, std::uint32_t copyLength);
    // Read-back (ReadBack.cpp), for a plan with verify=1. Whether the board's boot loader
    // answers "crc32", asked before anything is written: 1 it does; 0 (after a line saying
    // what to do) it does not, or the command did not finish.
    int CheckReadBackCommand();
    // The CRC-32 of image key's region as the board reads it, compared with the image's:
    // 1 equal; 0 (after a line naming the image and both values) not, or no answer.
    // copyLength: what was copied (NAND is read back in whole pages).
    int VerifyImage(const char* key, std::uint32_t copyLength);
    // With automac=1, after a job that sent the MAC addresses (AutoMac.cpp): moves the
    // plan's addresses on to the next free ones; every outcome gets a log line.
    void AdvancePlanMacs();
    void JoinFinished();

    // The loader job (LoaderJob.cpp) and its steps.
    enum class LoaderOutcome { Written, Exit, Close };
    struct AppletArg {
        std::uint32_t offset;
        std::uint32_t value;
    };
    enum class AppletRun { Done, FileMissing, CallFailed, CommandReadFailed };
    void LoaderThread();
    LoaderOutcome LoaderSteps(std::int32_t& handle);
    // Loads the applet file into the target at base, fills its mailbox, runs it and reads its
    // command word and status.
    AppletRun RunApplet(std::int32_t handle, const char* file, std::uint32_t base,
                        std::initializer_list<AppletArg> args, std::uint32_t& status);
    // One command of the NAND applet through its mailbox: the words, the run, the command
    // word and the status read back. False when a call reported an error.
    bool NandCommand(std::int32_t handle, std::initializer_list<AppletArg> words, std::uint32_t& status);
    // True (after a line saying so) when a stop was asked for; checked between steps.
    bool LoaderStopped();
    void JoinLoader();

    CAt91BootDll samba_; // first: built before, and gone after, everything the jobs use
    CJobSink& sink_;
    CXModem& console_;
    std::thread downloadThread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> lastResult_{-1};
    std::shared_ptr<const PlanSnapshot> plan_; // set before the job's thread starts
    std::mutex endLock_;
    std::condition_variable ended_;
    std::function<void()> jobEndHook_;
    std::thread loaderThread_;
    std::atomic<bool> loaderRunning_{false};
    std::atomic<bool> loaderStop_{false};
    std::shared_ptr<const PlanSnapshot> loaderPlan_; // read by the loader job at its start
    std::string appletFolder_;                       // chosen by the loader job at its start
    CJobRecorder record_; // the running job's row of the records (one job at a time)
};
