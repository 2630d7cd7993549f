// A simulated RTU board: its boot loader's console on a pseudo-terminal, speaking the
// command handshake the download station drives (SOH -> SYN, the command line up to "\n",
// console text with ACK per 4096 bytes copied and ENQ per NAND page written, then SYN when
// the command finished or CAN when it failed), a TFTP client that fetches into RAM, NOR and
// NAND flash kept in files, and the saved environment. A board whose NAND holds no valid
// boot header at offset 0 comes up in its processor's boot ROM instead (BootRom.h).
//
// The board runs on a thread of its own between Start and Stop. Every public operation may
// be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BoardEnv.h"
#include "BoardRam.h"
#include "BootRom.h"
#include "FlashFile.h"
#include "SimOptions.h"
#include "UniqueFd.h"

namespace rtusim {

class RtuSimulator {
public:
    static constexpr std::uint32_t kNorBase = 0x10000000U;
    static constexpr std::uint32_t kNorSize = 16U * 1024U * 1024U;
    static constexpr std::uint32_t kNorSector = 128U * 1024U;
    static constexpr std::uint64_t kNandSize = 128ULL * 1024U * 1024U;
    static constexpr std::uint32_t kNandPage = 2048U;
    static constexpr std::uint32_t kNandBlock = 128U * 1024U;
    static constexpr std::uint32_t kCopyUnit = 4096U;  // bytes per ACK of cp.b

    static constexpr unsigned char kSoh = 0x01;
    static constexpr unsigned char kEnq = 0x05;
    static constexpr unsigned char kAck = 0x06;
    static constexpr unsigned char kSyn = 0x16;
    static constexpr unsigned char kCan = 0x18;

    // The line the stray-text fault prints.
    static constexpr std::string_view kStrayText = "\r\nmacb0: link up (100/Full) [stray]\r\n";

    // Files in the state folder.
    static std::filesystem::path NorFile(const std::filesystem::path& stateDir) { return stateDir / "nor.bin"; }
    static std::filesystem::path NandFile(const std::filesystem::path& stateDir) { return stateDir / "nand.bin"; }
    static std::filesystem::path EnvFile(const std::filesystem::path& stateDir) { return stateDir / "env.txt"; }

    explicit RtuSimulator(SimOptions options);
    RtuSimulator(const RtuSimulator&) = delete;
    RtuSimulator& operator=(const RtuSimulator&) = delete;
    ~RtuSimulator();

    // Opens a pseudo-terminal of its own (SlavePath names the end the station opens) and
    // powers the board up. False with a reason when the state folder or the terminal fails.
    bool Start(std::string* error = nullptr);
    // The same on the master end of a pseudo-terminal the caller made. The descriptor is
    // duplicated (the caller keeps its own) and made non-blocking, a flag the duplicate
    // shares with the caller's. SlavePath is then empty.
    bool StartOnMaster(int masterFd, std::string* error = nullptr);
    // Powers the board off and joins its thread. Safe to call twice.
    void Stop();
    bool Running() const { return thread_.joinable(); }

    // Cuts the power and powers up again: a command in progress stops where it is, RAM is
    // lost, the running environment is the saved one again, the banner comes again.
    void PowerCycle();
    // The board restarts by itself (a dip in its supply, a watchdog): as PowerCycle, but the
    // boot text comes at once, without waiting for a byte from the station, as a real board
    // prints it whoever listens.
    void Restart();

    std::string SlavePath() const { return slavePath_; }
    // True while the board waits in its boot ROM: at its last power-up the NAND held no valid
    // boot header. Known from Start on; after a power cycle, once the board has powered up.
    bool InBootRom() const { return romMode_.load(); }

    // Replaces the faults; takes effect from the next command or power-up.
    void SetFaults(FaultSettings faults);

    // What the board holds now. Empty when the range leaves the memory.
    std::vector<std::uint8_t> ReadNor(std::uint32_t address, std::size_t length) const;  // bus address
    std::vector<std::uint8_t> ReadNand(std::uint64_t offset, std::size_t length) const;
    std::vector<std::uint8_t> ReadRam(std::uint32_t address, std::size_t length) const;
    EnvMap RunningEnv() const;
    EnvMap SavedEnv() const;  // empty when nothing was saved

    // Every command line taken through the handshake since Start, without its "\n".
    std::vector<std::string> Commands() const;
    // Every byte the board has received since Start.
    std::uint64_t BytesReceived() const { return bytesIn_.load(); }

private:
    enum class Mode { Booting, Autoboot, Prompt, Line, Hung, Dead };
    enum class Outcome { Done, Failed, Hung, Aborted };

    bool OpenState(std::string* error);
    bool Launch(UniqueFd master, std::string* error);
    void Run();
    void PowerOn(bool bootTextAtOnce);
    bool OnByte(std::uint8_t byte);  // false: power cut or shutdown, drop the rest
    bool RunHandshake(const std::string& line);
    Outcome Execute(const std::string& line);

    Outcome CmdSetenv(const std::vector<std::string>& args, const std::string& line);
    Outcome CmdSaveenv();
    Outcome CmdPrintenv(const std::vector<std::string>& args);
    Outcome CmdTftp(const std::vector<std::string>& args);
    Outcome CmdErase(const std::vector<std::string>& args);
    Outcome CmdCopy(const std::vector<std::string>& args);
    Outcome CmdNand(const std::vector<std::string>& args);
    Outcome CmdCrc32(const std::vector<std::string>& args);
    Outcome CmdHelp();
    // The offset in a flash write of length bytes whose byte the corrupt-write fault stores
    // wrong, or nothing when this write is stored as it is. Called once per write.
    std::optional<std::uint64_t> CorruptionFor(std::uint64_t length);

    // One progress byte (handshake only). A value means the command ends there.
    std::optional<Outcome> Progress(std::uint8_t byte);
    bool Emit(std::string_view text);  // false: power cut or shutdown
    bool EmitByte(std::uint8_t byte);
    bool Pause(unsigned ms);           // false: power cut or shutdown
    bool WakeRequested() const;

    bool ReadMemory(std::uint32_t address, std::span<std::uint8_t> out) const;
    FaultSettings Faults() const;

    SimOptions options_;
    FlashFile nor_;
    FlashFile nand_;
    BoardRam ram_;
    BootRom rom_;

    mutable std::mutex faultsMutex_;
    FaultSettings faults_;
    mutable std::mutex envMutex_;
    EnvMap env_;
    mutable std::mutex commandsMutex_;
    std::vector<std::string> commands_;

    UniqueFd lock_;
    UniqueFd master_;
    UniqueFd slave_;
    UniqueFd wake_;
    std::string slavePath_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> powerCycle_{false};
    std::atomic<bool> restart_{false};  // the next power-up prints the boot text at once
    std::atomic<std::uint64_t> bytesIn_{0};
    std::atomic<bool> romMode_{false};

    // Used by the board's thread only.
    Mode mode_ = Mode::Booting;
    std::string line_;
    bool lineTooLong_ = false;
    bool handshake_ = false;
    FaultSettings current_;
    std::optional<FaultRule> activeRule_;
    unsigned progressCount_ = 0;
    std::string lastFetched_;     // the file of the last fetch into RAM since power-up
    bool corruptPending_ = false; // the next flash write is the one the fault spoils
};

}  // namespace rtusim
