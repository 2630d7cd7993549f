// The AT91SAM9x25's boot ROM as the simulated board shows it when its NAND holds no valid
// boot header: the monitor in non-interactive mode (W, w, S, G, N, T, V) on the debug UART
// (blocks by XMODEM-CRC, the applet's end signalled by 0x06) or on its USB CDC link (raw
// blocks, no signal), the chip-ID registers, 32 KiB of internal SRAM, and the three applets
// the station runs, emulated by their mailbox: low-level init, external RAM (which makes the
// board's SDRAM usable) and NAND flash (init results, erase by byte offsets, writes into the
// board's NAND, status words).
//
// Applets are recognised by the stand-in files the simulator writes (WriteStandInApplets);
// code it does not know hangs the board until the next power cycle, as a wild jump would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "BoardRam.h"
#include "FlashFile.h"
#include "RomLink.h"

namespace rtusim {

// What goes wrong in the boot ROM on request.
struct RomFaults {
    std::uint32_t chipId = 0x819A05A1;  // DBGU_CIDR as read
    bool silent = false;                // the ROM never answers (a board without power)
    std::string failStep;               // lowlevel, extram, nandinit, erase or write: nonzero status
    unsigned failAt = 1;                // ... at the Nth run of that step
    bool writeZero = false;             // the NAND applet reports 0 bytes written
    std::uint64_t vanishAfter = 0;      // the link goes dead after this many bytes in (0: never)
    std::string vanishStep;             // ... or after vanishReads word reads that follow the
    unsigned vanishReads = 0;           //     first run of this step
    unsigned naks = 0;                  // the first copy of each of the first N blocks is refused
    unsigned canAtBlock = 0;            // the Nth XMODEM block is answered with CAN (0: never)
};

// Adds a boot-ROM fault given as text: "rom-chip-id=HEX", "rom-silent",
// "rom-fail=STEP[@N]", "rom-write-zero", "rom-vanish=N" (after N bytes in),
// "rom-vanish=STEP+N" (after the Nth word read that follows the run of STEP), "rom-nak=N",
// "rom-can=N". STEP: lowlevel, extram, nandinit, erase, write.
// False with a reason when the text is not one of these (error untouched when it is not a
// rom- fault at all, so that other parsers may try).
bool ParseRomFault(std::string_view text, RomFaults* faults, std::string* error);

struct BootRomOptions {
    // A board whose NAND holds no valid boot header at offset 0 comes up in its boot ROM.
    // Off: the simulated U-Boot starts whatever the NAND holds (a board that has its loader).
    bool enabled = false;
    enum class Link { Uart, Usb };
    Link link = Link::Uart;
    bool paced = false;  // the UART keeps the pace of a real 115200-baud line
    RomFaults faults;
};

class BootRom {
public:
    static constexpr std::uint32_t kSramBase = 0x300000U;
    static constexpr std::uint32_t kSramSize = 32U * 1024U;
    static constexpr std::uint32_t kCidr = 0xFFFFF240U;
    static constexpr std::uint32_t kExid = 0xFFFFF244U;
    static constexpr std::uint32_t kNandBuffer = 0x20040000U;  // the NAND applet's buffer
    static constexpr std::uint32_t kNandBlock = 128U * 1024U;
    static constexpr std::uint32_t kBootHeaderWord = 0xC0080405U;
    static constexpr std::size_t kBootHeaderSize = 208;

    BootRom(FlashFile& nand, BoardRam& ram, std::uint64_t nandSize);

    // A power-up: SRAM and the applets' state are lost; options (faults too) are taken now.
    void PowerOn(const BootRomOptions& options);
    // Serves the monitor on link until a wake (power cut, shutdown).
    void Serve(RomLink& link);

    // The NAND boot header at offset 0: 52 copies of one PMECC parameter word with the key
    // 0xC in its top bits. word: the word read; why: what is wrong when it is not valid.
    static bool CheckBootHeader(const FlashFile& nand, std::uint32_t* word, std::string* why);

    // Every monitor command taken since power-up, without its "#" (for tests).
    std::vector<std::string> Commands() const;

private:
    enum class Applet { None, LowLevel, ExtRam, Nand };

    bool Execute(const std::string& command, RomLink& link);  // false on a wake
    bool ReceiveXmodem(std::uint32_t address, std::uint32_t length, RomLink& link);
    bool ReceiveRaw(std::uint32_t address, std::uint32_t length, RomLink& link);
    bool Run(std::uint32_t address, RomLink& link);
    std::uint32_t RunNand(std::uint32_t base, std::uint32_t command);
    bool Failing(const char* step);

    bool WriteMemory(std::uint32_t address, const std::uint8_t* data, std::size_t size);
    std::uint32_t ReadWord(std::uint32_t address);
    void WriteWord(std::uint32_t address, std::uint32_t value);
    bool Alive(const RomLink& link);

    FlashFile& nand_;
    BoardRam& ram_;
    std::uint64_t nandSize_;
    BootRomOptions options_;
    std::vector<std::uint8_t> sram_;
    bool interactive_ = true;
    bool dead_ = false;
    bool lowLevelDone_ = false;
    bool extRamReady_ = false;
    std::uint32_t nandCommType_ = 0;
    std::uint32_t nandTrace_ = 0;
    unsigned blocksSeen_ = 0;
    unsigned naksLeft_ = 0;
    unsigned stepRuns_[5] = {};
    bool vanishArmed_ = false;
    unsigned readsSinceStep_ = 0;
    mutable std::mutex commandsMutex_;
    std::vector<std::string> commands_;
};

// The simulator's stand-ins for the three applet files, in dir/tcl_lib/at91sam9x25-ek (the
// folder the station looks for): an ARM "b ." at +0, the mailbox, a mark naming the applet
// as the simulator's, padded with zeros to size bytes (at least 64). They run only on the
// simulated board. Returns false with a reason when a file cannot be written.
bool WriteStandInApplets(const std::filesystem::path& dir, std::size_t size, std::string* error);

}  // namespace rtusim
