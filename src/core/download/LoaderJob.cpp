// The loader job: TreskBoot into the NAND flash of a board whose AT91SAM9x25 waits in its
// boot ROM (NAND DIP switch OFF at power-up). Through the boot-ROM automation object it
// checks the chip, runs the low-level-init, external-RAM and NAND applets, erases the first
// NAND block and writes the NAND boot header followed by loader.bin from offset 0, in chunks
// of the NAND applet's buffer.
#include "download/Download.h"

#include "config/Config.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Target constants.
constexpr std::uint32_t kChipIdRegister = 0xFFFFF240; // DBGU_CIDR
constexpr std::uint32_t kChipIdMask = 0xFFF0FFE0;     // bits 0..4 and 16..19 ignored
constexpr std::uint32_t kChipId = 0x819005A0;         // AT91SAM9x25
constexpr std::uint32_t kInternalBase = 0x300000;     // internal SRAM
constexpr std::uint32_t kExternalBase = 0x20000000;   // external RAM, once set up

// Applet mailbox offsets and commands.
constexpr std::uint32_t kCommand = 0x04;
constexpr std::uint32_t kStatus = 0x08;
// Argument words sit four bytes apart after the status word; the NAND applet also returns its
// results in kArg0 to kArg2 after init, and in kArg0 after a write.
constexpr std::uint32_t kArg0 = 0x0C;
constexpr std::uint32_t kArg1 = 0x10;
constexpr std::uint32_t kArg2 = 0x14;
constexpr std::uint32_t kArg3 = 0x18;
constexpr std::uint32_t kArg4 = 0x1C;
constexpr std::uint32_t kArg5 = 0x20;
constexpr std::uint32_t kInit = 0;
constexpr std::uint32_t kErase = 0x13;
constexpr std::uint32_t kWrite = 2;

// The NAND boot header: 52 copies of the PMECC parameter word, then the boot code.
constexpr std::uint32_t kBootHeaderWord = 0xC0080405;
constexpr std::size_t kBootHeaderWords = 52;
// These 208 bytes come before loader.bin in the written image, so loader.bin starts at NAND offset
// 208.
constexpr std::size_t kBootHeaderSize = kBootHeaderWords * 4; // 208

// The applet folder, looked for in the working directory, then in the station folder.
constexpr const char* kAppletFolder = "tcl_lib/at91sam9x25-ek";
constexpr const char* kLowLevelApplet = "applet-lowlevelinit-sam9x25.bin";
constexpr const char* kExtRamApplet = "applet-extram-sam9x25.bin";
constexpr const char* kNandApplet = "applet-nandflash-sam9x25.bin";

// A relative folder found in the working directory wins; a failed directory query only sets ec,
// counts as not found, and the station folder is used instead.
std::string AppletFolder()
{
    std::error_code ec;
    if (std::filesystem::is_directory(kAppletFolder, ec))
        return kAppletFolder;
    return ProgramDir() + "/" + kAppletFolder;
}

} // namespace

// Checked before each applet, the erase and each chunk, so a stop takes effect only between board
// calls; callers return Exit as soon as it is true.
bool CDownload::LoaderStopped()
{
    if (!loaderStop_.load())
        return false;
    Log("->已按要求停止Loader下载，请将板卡重新上电后再开始\r\n");
    return true;
}

// Loads the whole applet file at base, writes each argument at base plus its offset, then kInit
// into the command word, starts the code at base and reads back the command and status words.
// status is meaningful only on Done; a failed command read is told apart so the NAND caller can
// give its switch hint.
CDownload::AppletRun CDownload::RunApplet(std::int32_t handle, const char* file, std::uint32_t base,
                                          std::initializer_list<AppletArg> args, std::uint32_t& status)
{
    std::vector<std::uint8_t> code;
    {
        std::ifstream in(appletFolder_ + "/" + file, std::ios::binary);
        if (!in)
            return AppletRun::FileMissing;
        code.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::int32_t error = 0;
    samba_.WriteBlock(handle, base, code.data(), static_cast<std::uint32_t>(code.size()), &error);
    if (error != 0)
        return AppletRun::CallFailed;
    for (const AppletArg& arg : args) {
        samba_.WriteWord(handle, arg.value, base + arg.offset, &error);
        if (error != 0)
            return AppletRun::CallFailed;
    }
    samba_.WriteWord(handle, kInit, base + kCommand, &error);
    if (error != 0)
        return AppletRun::CallFailed;
    samba_.Go(handle, base, &error);
    if (error != 0)
        return AppletRun::CallFailed;
    std::uint32_t command = 0;
    // The command word is read back but not compared; only a failed read gets its own result.
    samba_.ReadWord(handle, &command, base + kCommand, &error);
    if (error != 0)
        return AppletRun::CommandReadFailed;
    samba_.ReadWord(handle, &status, base + kStatus, &error);
    return error != 0 ? AppletRun::CallFailed : AppletRun::Done;
}

// Reuses the NAND applet already resident at kExternalBase: it rewrites the given mailbox words in
// list order, starts the applet again, then reads command and status as RunApplet does. status is
// valid only when it returns true.
bool CDownload::NandCommand(std::int32_t handle, std::initializer_list<AppletArg> words, std::uint32_t& status)
{
    std::int32_t error = 0;
    for (const AppletArg& word : words) {
        samba_.WriteWord(handle, word.value, kExternalBase + word.offset, &error);
        if (error != 0)
            return false;
    }
    samba_.Go(handle, kExternalBase, &error);
    if (error != 0)
        return false;
    std::uint32_t command = 0;
    samba_.ReadWord(handle, &command, kExternalBase + kCommand, &error);
    if (error != 0)
        return false;
    samba_.ReadWord(handle, &status, kExternalBase + kStatus, &error);
    return error == 0;
}

// Close covers failures up to the chip check, for which LoaderThread prints no "->Exit"; each
// later failure or stop gives Exit, and a complete write gives Written. handle stays 0 when
// OpenLink fails, and the caller closes it in every case.
CDownload::LoaderOutcome CDownload::LoaderSteps(std::int32_t& handle)
{
    // The device list: after the scan its first entry names the link to open.
    std::array<std::array<char, CAt91BootDll::kListEntrySize>, CAt91BootDll::kListEntries> buffers{};
    std::array<char*, CAt91BootDll::kListEntries> list{};
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i] = buffers[i].data();
    samba_.ScanDevices(list.data());
    const std::string port = SerialPortName.Get();
    if (port.size() >= CAt91BootDll::kListEntrySize) {
        Log("->串口名称超过99个字符，请在 工具->选项 中改用较短的串口名称\r\n");
        return LoaderOutcome::Close;
    }
    // The configured port replaces the scan's first entry, so the link opened is always the
    // configured one; its terminating zero is written next.
    std::copy(port.begin(), port.end(), buffers[0].begin());
    buffers[0][port.size()] = '\0';
    samba_.OpenLink(buffers[0].data(), &handle);
    if (handle == 0) {
        Log("->" + port + "打开失败,检测是否被占用\r\n");
        return LoaderOutcome::Close;
    }

    std::uint32_t chipId = 0;
    std::int32_t error = 0;
    samba_.ReadWord(handle, &chipId, kChipIdRegister, &error);
    if (error != 0 || (chipId & kChipIdMask) != kChipId) {
        Log("-> RTU未上电 or Nand拨码忘记先拨到OFF再上电.\r\n");
        return LoaderOutcome::Close;
    }
    Log("->Chip ID match.\r\n");

    std::uint32_t status = 0;
    if (LoaderStopped())
        return LoaderOutcome::Exit;
    // Low-level init runs in internal SRAM; a nonzero status exits without a log line of its own,
    // and only a missing file is named.
    switch (RunApplet(handle, kLowLevelApplet, kInternalBase, {{kArg0, 1}, {kArg2, 0}}, status)) {
    case AppletRun::FileMissing:
        Log("->Failed to open lowlevelinit file.\r\n");
        return LoaderOutcome::Exit;
    case AppletRun::CallFailed:
    case AppletRun::CommandReadFailed:
        return LoaderOutcome::Exit;
    case AppletRun::Done:
        if (status != 0)
            return LoaderOutcome::Exit;
        break;
    }

    if (LoaderStopped())
        return LoaderOutcome::Exit;
    switch (RunApplet(handle, kExtRamApplet, kInternalBase,
                      {{kArg0, 1}, {kArg2, 1}, {kArg3, 0}, {kArg4, 16}, {kArg5, 0}}, status)) {
    case AppletRun::FileMissing:
        Log("->Failed to open extram file.\r\n");
        return LoaderOutcome::Exit;
    case AppletRun::CallFailed:
    case AppletRun::CommandReadFailed:
        return LoaderOutcome::Exit;
    case AppletRun::Done:
        if (status != 0) {
            Log("->Extram Error.\r\n");
            return LoaderOutcome::Exit;
        }
        Log("->Extram Ok.\r\n");
        break;
    }

    if (LoaderStopped())
        return LoaderOutcome::Exit;
    // The NAND applet runs from external RAM, so it needs the external-RAM applet to have
    // succeeded; a failed command-word read gets the flash-switch hint.
    switch (RunApplet(handle, kNandApplet, kExternalBase, {{kArg0, 1}, {kArg2, 0}}, status)) {
    case AppletRun::FileMissing:
    case AppletRun::CallFailed:
        return LoaderOutcome::Exit;
    case AppletRun::CommandReadFailed:
        Log("->NandFlash Init Error.检查Flash拨码?\r\n");
        return LoaderOutcome::Exit;
    case AppletRun::Done:
        if (status != 0) {
            Log("->NandFlash Init Failed.\r\n");
            return LoaderOutcome::Exit;
        }
        Log("->NandFlash Init Ok.\r\n");
        break;
    }

    // The NAND applet's results: memory size (not used), its buffer and the buffer's size.
    std::uint32_t memorySize = 0;
    std::uint32_t bufferAddress = 0;
    std::uint32_t bufferSize = 0;
    samba_.ReadWord(handle, &memorySize, kExternalBase + kArg0, &error);
    if (error == 0)
        samba_.ReadWord(handle, &bufferAddress, kExternalBase + kArg1, &error);
    if (error == 0)
        samba_.ReadWord(handle, &bufferSize, kExternalBase + kArg2, &error);
    if (error != 0)
        return LoaderOutcome::Exit;

    if (LoaderStopped())
        return LoaderOutcome::Exit;
    if (!NandCommand(handle, {{kCommand, kErase}, {kArg0, 0}, {kArg1, 1}}, status))
        return LoaderOutcome::Exit;
    if (status != 0) {
        Log("->NandFlash Erase NG.\r\n");
        return LoaderOutcome::Exit;
    }
    Log("->NandFlash Erase Ok.\r\n");

    // loader.bin as the plan named it when the job started.
    const PlanImage& loader = loaderPlan_->Image("loader.bin");
    // The bytes were read into loaderPlan_ when the job started, so a file changed since then is
    // not picked up; an absent file or one without bytes ends the job.
    if (!loader.present || !loader.bytes) {
        Log("->Failed to open the Tboot file \r\n");
        return LoaderOutcome::Exit;
    }
    std::vector<std::uint8_t> image;
    image.reserve(kBootHeaderSize + loader.bytes->size());
    // Each header word is stored low byte first: byte b is (kBootHeaderWord >> 8b) & 0xFF, so
    // every four-byte group reads 05 04 08 C0.
    for (std::size_t i = 0; i < kBootHeaderWords; ++i)
        for (int b = 0; b < 4; ++b)
            image.push_back(static_cast<std::uint8_t>((kBootHeaderWord >> (8 * b)) & 0xFF));
    image.insert(image.end(), loader.bytes->begin(), loader.bytes->end());

    // Chunks are at most bufferSize bytes: a 30208-byte image with an 8192-byte buffer goes as
    // 8192, 8192, 8192 and 5632 when each write is reported in full.
    std::uint64_t remaining = image.size();
    std::uint64_t offset = 0;
    while (remaining > 0) {
        if (LoaderStopped())
            return LoaderOutcome::Exit;
        // In the first branch remaining is below the 32-bit bufferSize, so the cast keeps its
        // value; a bufferSize of 0 gives a chunk of 0, which the written check below turns into an
        // exit.
        const std::uint32_t chunk =
            remaining < bufferSize ? static_cast<std::uint32_t>(remaining) : bufferSize;
        // The chunk is staged in the applet's buffer, then the write command names that buffer,
        // the chunk length and the NAND offset.
        samba_.WriteBlock(handle, bufferAddress, image.data() + offset, chunk, &error);
        if (error != 0)
            return LoaderOutcome::Exit;
        if (!NandCommand(handle,
                         {{kCommand, kWrite},
                          {kArg0, bufferAddress},
                          {kArg1, chunk},
                          {kArg2, static_cast<std::uint32_t>(offset)}},
                         status))
            return LoaderOutcome::Exit;
        if (status != 0) {
            Log("->NandFlash Write NG.\r\n");
            return LoaderOutcome::Exit;
        }
        Log("->NandFlash Write OK.\r\n");
        std::uint32_t written = 0;
        samba_.ReadWord(handle, &written, kExternalBase + kArg0, &error);
        if (error != 0)
            return LoaderOutcome::Exit;
        // A count of 0 would never end the loop, and one larger than the chunk is not true.
        if (written == 0 || written > chunk) {
            Log("->NandFlash写入字节数不对(应写" + std::to_string(chunk) + "字节,报告" +
                std::to_string(written) + "字节)，请将板卡重新上电后再开始\r\n");
            return LoaderOutcome::Exit;
        }
        // The loop advances by the reported count, not the chunk: after 4096 of 8192 bytes, the
        // next chunk starts at offset plus 4096 and resends the rest.
        remaining -= written;
        offset += written;
    }
    return LoaderOutcome::Written;
}

// Runs one loader job end to end: takes a plan snapshot, runs LoaderSteps, closes the link
// whatever the outcome, finishes the job record and then publishes the result.
void CDownload::LoaderThread()
{
    // One plan for the job: loader.bin is read now, once.
    loaderPlan_ = ReadPlanSnapshot();
    record_.UsePlan(loaderPlan_);
    record_.Image(loaderPlan_->Image("loader.bin"));
    appletFolder_ = AppletFolder();
    Log("开始下载TreskBoot......\r\n");

    std::int32_t handle = 0;
    const LoaderOutcome outcome = LoaderSteps(handle);
    record_.HoldFailingLine();
    if (outcome != LoaderOutcome::Close)
        Log("->Exit\r\n");
    samba_.CloseLink(handle);
    const bool written = outcome == LoaderOutcome::Written;
    Log(written ? "TreskBoot下载Ok.\r\n\r\n" : "TreskBoot下载Failed.\r\n\r\n");
    // Anything but Written counts as stopped when a stop was requested, even if the last step
    // failed for another reason; otherwise it counts as failed.
    const std::string recordProblem = record_.Finish(
        written ? CJobRecord::kSucceeded : loaderStop_.load() ? CJobRecord::kStopped : CJobRecord::kFailed);
    if (!recordProblem.empty())
        Log(recordProblem);
    loaderPlan_.reset();
    {
        // The result, the running flag, the end hook and the idle call all happen under endLock_
        // as one step; ended_ is notified only after the lock is released.
        std::lock_guard guard(endLock_);
        lastResult_.store(written ? 1 : 0);
        loaderRunning_.store(false);
        if (jobEndHook_)
            jobEndHook_();
        // Leaves the busy state alone when a stop has already closed this job's sink.
        sink_.SetIdleIfOpen();
    }
    ended_.notify_all();
}
