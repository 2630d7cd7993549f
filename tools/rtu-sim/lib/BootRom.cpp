/*
 * Simulates a chip's boot ROM monitor on a UART or USB link. Serve collects commands ended by '#',
 * and Execute runs them: word reads and writes, uploads (raw bytes over USB, XMODEM-CRC over UART)
 * and 'G' jumps. Memory is an internal SRAM buffer, plus BoardRam once the extram applet has
 * succeeded. Run recognizes applets by a text mark at +0x24 and carries out their mailbox
 * commands, including NAND init, erase and write on the FlashFile. RomFaults from ParseRomFault
 * inject silence, NAKs, cancels, failing steps and a ROM that stops answering. PowerOn resets this
 * state and must run before Serve.
 */
#include "BootRom.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace rtusim {

namespace {

constexpr std::uint8_t kSoh = 0x01;
constexpr std::uint8_t kEot = 0x04;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kCan = 0x18;
// Characters past the 40th in one command are silently dropped, not rejected.
constexpr std::size_t kMaxCommand = 40;
constexpr int kByteTimeoutMs = 1000;   // within a block, between bytes of a raw write
constexpr int kBlockWaitMs = 3000;     // for the next block (a 'C' again before the first)
// Counts every 'C' sent before the first block, including the first one.
constexpr int kCRequests = 10;

// The mark of a stand-in applet, at +0x24, followed by its name.
constexpr std::string_view kStandInMark = "RTU-SIM STAND-IN APPLET ";
constexpr std::uint32_t kMarkOffset = 0x24;

// Mailbox offsets.
constexpr std::uint32_t kCommand = 0x04;
constexpr std::uint32_t kStatus = 0x08;
constexpr std::uint32_t kArg0 = 0x0C;
constexpr std::uint32_t kArg1 = 0x10;
constexpr std::uint32_t kArg2 = 0x14;
constexpr std::uint32_t kArg3 = 0x18;
constexpr std::uint32_t kArg4 = 0x1C;

// Status words of the applets.
constexpr std::uint32_t kStatusOk = 0;
constexpr std::uint32_t kStatusWriteFailed = 2;
constexpr std::uint32_t kStatusEraseFailed = 6;
constexpr std::uint32_t kStatusNoDevice = 7;
constexpr std::uint32_t kStatusMisaligned = 8;
constexpr std::uint32_t kStatusFailed = 0x0F;

// The order fixes each step's index into stepRuns_. These are the only names rom-fail and
// rom-vanish accept.
const char* const kSteps[] = {"lowlevel", "extram", "nandinit", "erase", "write"};

struct StandIn {
    const char* file;
    const char* name;
};
// Run picks a name by index: 0 for LowLevel, 1 for ExtRam, otherwise 2, so this order must match.
constexpr StandIn kStandIns[] = {{"applet-lowlevelinit-sam9x25.bin", "lowlevelinit"},
                                 {"applet-extram-sam9x25.bin", "extram"},
                                 {"applet-nandflash-sam9x25.bin", "nandflash"}};

// XMODEM's CRC-16: polynomial 0x1021, starting at 0, most significant bit first. The frame carries
// it high byte first.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t size)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (static_cast<unsigned>(data[i]) << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000U) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021U)
                                       : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

bool ParseHex(std::string_view text, std::uint32_t* value)
{
    // Plain hex of at most 8 digits, so the value fits 32 bits. A "0x" prefix is rejected here, so
    // "0x20000000" fails in a command.
    if (text.empty() || text.size() > 8) {
        return false;
    }
    std::uint32_t v = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        v = v * 16 + digit;
    }
    *value = v;
    return true;
}

bool ParseCount(std::string_view text, std::uint64_t* value)
{
    // Twelve decimal digits keep v below 10^12, well inside 64 bits. Each caller applies its own
    // upper limit.
    if (text.empty() || text.size() > 12) {
        return false;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

// Lowest byte first: 0x12345678 becomes the bytes 78 56 34 12.
std::string LittleEndian(std::uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

}  // namespace

// Text not starting with "rom-" returns false with error untouched. A malformed rom- option
// returns false with error set. Each call sets only the fields of its one option, so several
// options can be applied in turn to one RomFaults.
bool ParseRomFault(std::string_view text, RomFaults* faults, std::string* error)
{
    if (text.rfind("rom-", 0) != 0) {
        return false;
    }
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    const std::size_t eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    // Without '=' the value is empty, which rom-silent and rom-write-zero require.
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
    std::uint64_t n = 0;
    if (name == "rom-silent" && value.empty()) {
        faults->silent = true;
    } else if (name == "rom-write-zero" && value.empty()) {
        faults->writeZero = true;
    } else if (name == "rom-chip-id") {
        std::string_view hex = value;
        if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) {
            hex.remove_prefix(2);
        }
        if (!ParseHex(hex, &faults->chipId)) {
            return fail("rom-chip-id 需要十六进制数，例如 rom-chip-id=0x819A05A1");
        }
    } else if (name == "rom-fail") {
        const std::size_t at = value.find('@');
        const std::string_view step = value.substr(0, at);
        if (std::find(std::begin(kSteps), std::end(kSteps), step) == std::end(kSteps)) {
            return fail("rom-fail 需要 lowlevel、extram、nandinit、erase 或 write（可加 @N）");
        }
        faults->failStep = std::string(step);
        // Without @N the first run of the step fails; rom-fail=erase@3 fails only the third erase.
        faults->failAt = 1;
        if (at != std::string_view::npos) {
            if (!ParseCount(value.substr(at + 1), &n) || n == 0 || n > 100000) {
                return fail("rom-fail=STEP@N 的 N 需要正整数");
            }
            faults->failAt = static_cast<unsigned>(n);
        }
    } else if (name == "rom-vanish" && value.find('+') != std::string_view::npos) {
        const std::size_t plus = value.find('+');
        const std::string_view step = value.substr(0, plus);
        if (std::find(std::begin(kSteps), std::end(kSteps), step) == std::end(kSteps) ||
            !ParseCount(value.substr(plus + 1), &n) || n == 0 || n > 1000000) {
            return fail("rom-vanish=STEP+N：STEP 为 lowlevel、extram、nandinit、erase 或 write，N 为正整数");
        }
        faults->vanishStep = std::string(step);
        faults->vanishReads = static_cast<unsigned>(n);
    } else if (name == "rom-vanish" || name == "rom-nak" || name == "rom-can") {
        // rom-vanish=N has no limit beyond the 12 digits and is stored in 64 bits; rom-nak and
        // rom-can stop at 1000000.
        if (!ParseCount(value, &n) || n == 0 || (name != "rom-vanish" && n > 1000000)) {
            return fail(std::string(name) + " 需要正整数");
        }
        if (name == "rom-vanish") {
            faults->vanishAfter = n;
        } else if (name == "rom-nak") {
            faults->naks = static_cast<unsigned>(n);
        } else {
            faults->canAtBlock = static_cast<unsigned>(n);
        }
    } else {
        return fail("不认识的故障 \"" + std::string(text) + "\"");
    }
    return true;
}

BootRom::BootRom(FlashFile& nand, BoardRam& ram, std::uint64_t nandSize)
    : nand_(nand), ram_(ram), nandSize_(nandSize), sram_(kSramSize)
{
}

// Resets all that a power cycle clears here: SRAM, the interactive mode, applet progress and fault
// counters. It does not touch BoardRam.
void BootRom::PowerOn(const BootRomOptions& options)
{
    options_ = options;
    std::fill(sram_.begin(), sram_.end(), std::uint8_t{0});
    interactive_ = true;
    dead_ = false;
    lowLevelDone_ = false;
    extRamReady_ = false;
    nandCommType_ = 0;
    nandTrace_ = 0;
    blocksSeen_ = 0;
    naksLeft_ = options_.faults.naks;
    std::fill(std::begin(stepRuns_), std::end(stepRuns_), 0U);
    vanishArmed_ = false;
    readsSinceStep_ = 0;
    // Commands() copies the list under the same mutex.
    std::lock_guard lock(commandsMutex_);
    commands_.clear();
}

std::vector<std::string> BootRom::Commands() const
{
    std::lock_guard lock(commandsMutex_);
    return commands_;
}

// The header is kBootHeaderSize/4 little-endian words. Every word must equal the first, and the
// first word's top 4 bits must be 0xC. *word gets the first word even when a later check fails.
bool BootRom::CheckBootHeader(const FlashFile& nand, std::uint32_t* word, std::string* why)
{
    std::uint8_t header[kBootHeaderSize];
    if (!nand.Read(0, header)) {
        if (why != nullptr) {
            *why = "无法读 NAND";
        }
        return false;
    }
    auto at = [&](std::size_t i) {
        return static_cast<std::uint32_t>(header[4 * i]) | static_cast<std::uint32_t>(header[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(header[4 * i + 2]) << 16 | static_cast<std::uint32_t>(header[4 * i + 3]) << 24;
    };
    const std::uint32_t first = at(0);
    if (word != nullptr) {
        *word = first;
    }
    for (std::size_t i = 1; i < kBootHeaderSize / 4; ++i) {
        if (at(i) != first) {
            if (why != nullptr) {
                char text[96];
                std::snprintf(text, sizeof text, "第 %zu 个参数字 0x%08X 与第 1 个 0x%08X 不同", i + 1,
                              static_cast<unsigned>(at(i)), static_cast<unsigned>(first));
                *why = text;
            }
            return false;
        }
    }
    if ((first >> 28) != 0xCU) {
        if (why != nullptr) {
            char text[96];
            std::snprintf(text, sizeof text, "参数字 0x%08X 不是有效的 PMECC 参数（最高 4 位应为 0xC）",
                          static_cast<unsigned>(first));
            *why = text;
        }
        return false;
    }
    return true;
}

bool BootRom::Alive(const RomLink& link)
{
    // vanishAfter is compared with every byte the link has received. Once it is reached, dead_
    // stays set until PowerOn.
    if (options_.faults.vanishAfter != 0 && link.Received() >= options_.faults.vanishAfter) {
        dead_ = true;
    }
    return !dead_;
}

void BootRom::Serve(RomLink& link)
{
    std::string command;
    for (;;) {
        std::uint8_t byte = 0;
        // Waits with no timeout; a timeout or a wake ends serving.
        if (link.Read(byte, -1) != RomLink::Got::Byte) {
            return;
        }
        // A silent or dead ROM still reads its input but never answers.
        if (options_.faults.silent || !Alive(link)) {
            continue;
        }
        if (byte != '#') {
            if (command.size() < kMaxCommand) {
                command.push_back(static_cast<char>(byte));
            }
            continue;
        }
        std::string taken;
        taken.swap(command);
        // Line ends and blanks a terminal may leave are not part of a command.
        taken.erase(std::remove_if(taken.begin(), taken.end(),
                                   [](char c) { return c == '\r' || c == '\n' || c == ' '; }),
                    taken.end());
        // Execute returns false only when a write to the link fails or a read is woken.
        if (!Execute(taken, link)) {
            return;
        }
    }
}

bool BootRom::Execute(const std::string& command, RomLink& link)
{
    if (command.empty()) {
        // An empty command, such as a lone '#', only repeats the prompt, and only in interactive
        // mode.
        return !interactive_ || link.Write("\n\r>");
    }
    {
        std::lock_guard lock(commandsMutex_);
        commands_.push_back(command);
    }
    const char letter = command[0];
    const std::string_view rest = std::string_view(command).substr(1);
    const std::size_t comma = rest.find(',');
    std::uint32_t address = 0;
    std::uint32_t value = 0;
    // Arguments are hex after the letter, split at the first comma: "W20000000,1234" gives address
    // 0x20000000 and value 0x1234. A command whose arguments don't parse does nothing and is
    // answered with a prompt.
    const bool hasAddress = ParseHex(rest.substr(0, comma), &address);
    const bool hasValue = comma != std::string_view::npos && ParseHex(rest.substr(comma + 1), &value);
    // After 'N' no prompt is sent, and 'w' answers with four raw bytes instead of text.
    const std::string_view prompt = interactive_ ? "\n\r>" : "";
    switch (letter) {
    case 'N':
        interactive_ = false;
        return link.Write("\n\r");
    case 'T':
        interactive_ = true;
        return link.Write("\n\r>");
    case 'V':
        return link.Write(std::string("v1.0 rtu-sim AT91SAM9x25 boot ROM\n\r") + std::string(prompt));
    case 'W':
        if (hasAddress && hasValue) {
            WriteWord(address, value);
        }
        return link.Write(prompt);
    case 'w':
        if (!hasAddress) {
            return link.Write(prompt);
        }
        if (interactive_) {
            char text[24];
            std::snprintf(text, sizeof text, "\n\r0x%08X\n\r>", static_cast<unsigned>(ReadWord(address)));
            return link.Write(text);
        }
        if (!link.Write(LittleEndian(ReadWord(address)))) {
            return false;
        }
        // Only raw reads count toward rom-vanish=STEP+N, and only once that step has run.
        if (vanishArmed_ && ++readsSinceStep_ >= options_.faults.vanishReads) {
            dead_ = true;
        }
        return true;
    case 'S':
        if (!hasAddress || !hasValue) {
            return link.Write(prompt);
        }
        // Over USB the length is taken as raw bytes, and no prompt follows; over UART the upload
        // uses XMODEM.
        if (options_.link == BootRomOptions::Link::Usb) {
            return ReceiveRaw(address, value, link);
        }
        return ReceiveXmodem(address, value, link) && link.Write(prompt);
    case 'G':
        if (!hasAddress) {
            return link.Write(prompt);
        }
        // After a jump into unrecognized code dead_ is set, and no prompt follows.
        return Run(address, link) && (dead_ || link.Write(prompt));
    default:
        return link.Write(prompt);
    }
}

bool BootRom::ReceiveRaw(std::uint32_t address, std::uint32_t length, RomLink& link)
{
    std::vector<std::uint8_t> data;
    // The reserve is capped at 1 MiB, so a huge declared length costs no memory up front.
    data.reserve(std::min<std::uint32_t>(length, 1U << 20));
    while (data.size() < length) {
        std::uint8_t byte = 0;
        const RomLink::Got got = link.Read(byte, kByteTimeoutMs);
        if (got == RomLink::Got::Wake) {
            return false;
        }
        if (got == RomLink::Got::Timeout || !Alive(link)) {
            return true;  // a short write: what came is dropped
        }
        data.push_back(byte);
    }
    // Bytes that land outside SRAM or ready SDRAM are lost without a reply.
    WriteMemory(address, data.data(), data.size());
    return true;
}

bool BootRom::ReceiveXmodem(std::uint32_t address, std::uint32_t length, RomLink& link)
{
    std::vector<std::uint8_t> data;
    std::uint8_t expected = 1;
    std::uint8_t refused = 0;  // the block whose first copy was refused (0: none yet)
    int requests = 0;
    if (!link.Write("C")) {
        return false;
    }
    for (;;) {
        std::uint8_t byte = 0;
        RomLink::Got got = link.Read(byte, kBlockWaitMs);
        if (got == RomLink::Got::Wake) {
            return false;
        }
        if (!Alive(link)) {
            return true;
        }
        if (got == RomLink::Got::Timeout) {
            // Before the first block each 3 s timeout resends 'C', up to kCRequests sends in all.
            // Any other timeout ends the transfer, and nothing is written.
            if (data.empty() && expected == 1 && ++requests < kCRequests) {
                if (!link.Write("C")) {
                    return false;
                }
                continue;
            }
            return true;  // the sender is gone: the transfer is dropped
        }
        if (byte == kEot) {
            if (!link.Write(std::string(1, static_cast<char>(kAck)))) {
                return false;
            }
            // XMODEM pads the last block to 128 bytes, so the data is cut back to the length from
            // 'S'. For length 300, three blocks give 384 bytes and 84 are dropped.
            data.resize(std::min<std::size_t>(data.size(), length));
            WriteMemory(address, data.data(), data.size());
            return true;
        }
        // A cancel drops every block received so far.
        if (byte == kCan) {
            return true;
        }
        if (byte != kSoh) {
            continue;
        }
        std::uint8_t frame[132];
        bool whole = true;
        // Reads block number, its complement, 128 data bytes and two CRC bytes. A timeout stops
        // the reading, and the incomplete frame is answered with NAK.
        for (std::size_t i = 0; i < sizeof frame && whole; ++i) {
            got = link.Read(frame[i], kByteTimeoutMs);
            if (got == RomLink::Got::Wake) {
                return false;
            }
            whole = got == RomLink::Got::Byte && Alive(link);
        }
        if (!Alive(link)) {
            return true;
        }
        const std::uint16_t crc = Crc16(frame + 2, 128);
        const bool good = whole && frame[0] == static_cast<std::uint8_t>(~frame[1]) &&
                          frame[130] == (crc >> 8) && frame[131] == (crc & 0xFF);
        std::uint8_t answer = kNak;
        // A repeat of the last accepted block is acknowledged but not stored again. !data.empty()
        // keeps a block 0 sent before block 1 from being taken as a repeat.
        if (good && frame[0] == static_cast<std::uint8_t>(expected - 1) && !data.empty()) {
            answer = kAck;  // the previous block again: our ACK was lost
        } else if (good && frame[0] == expected) {
            ++blocksSeen_;
            // blocksSeen_ counts accepted blocks across all transfers since PowerOn, so rom-can=3
            // may cancel during a later transfer.
            if (options_.faults.canAtBlock != 0 && blocksSeen_ == options_.faults.canAtBlock) {
                return link.Write(std::string(2, static_cast<char>(kCan)));
            }
            // Each block is refused at most once: rom-nak=2 refuses the first copies of blocks 1
            // and 2. blocksSeen_ is undone so a refused copy is not counted.
            if (naksLeft_ > 0 && refused != expected) {
                // The first copy of this block is refused; the copy sent again is taken.
                --naksLeft_;
                --blocksSeen_;
                refused = expected;
                if (!link.Write(std::string(1, static_cast<char>(kNak)))) {
                    return false;
                }
                continue;
            }
            data.insert(data.end(), frame + 2, frame + 130);
            // expected is 8 bits and wraps from 255 to 0, as XMODEM block numbers do.
            ++expected;
            answer = kAck;
        }
        if (!link.Write(std::string(1, static_cast<char>(answer)))) {
            return false;
        }
    }
}

}  // namespace rtusim

namespace rtusim {

// Counts every run of a step, failing or not, and fails only the run whose number equals failAt. A
// name outside kSteps never fails.
bool BootRom::Failing(const char* step)
{
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        if (std::strcmp(kSteps[i], step) == 0) {
            ++stepRuns_[i];
            return options_.faults.failStep == step && stepRuns_[i] == options_.faults.failAt;
        }
    }
    return false;
}

bool BootRom::WriteMemory(std::uint32_t address, const std::uint8_t* data, std::size_t size)
{
    // SRAM writes are clipped at its end and return false when clipped. SDRAM is written only
    // after the extram applet succeeded, and only when the whole range fits.
    if (address >= kSramBase && address - kSramBase < kSramSize) {
        const std::size_t at = address - kSramBase;
        const std::size_t n = std::min(size, kSramSize - at);  // past the SRAM's end: lost
        std::copy_n(data, n, sram_.begin() + static_cast<std::ptrdiff_t>(at));
        return n == size;
    }
    if (extRamReady_ && BoardRam::Contains(address, size)) {
        return ram_.Write(address, std::span<const std::uint8_t>(data, size));
    }
    return false;  // nothing there (or SDRAM not yet set up): the bytes are lost
}

std::uint32_t BootRom::ReadWord(std::uint32_t address)
{
    // Reads of kCidr give the rom-chip-id value, whatever was written there.
    if (address == kCidr) {
        return options_.faults.chipId;
    }
    if (address == kExid) {
        return 4;  // SAM9X25
    }
    std::uint8_t bytes[4] = {};
    // A word must lie wholly in SRAM or in ready SDRAM; otherwise it reads as 0.
    if (address >= kSramBase && address - kSramBase <= kSramSize - 4) {
        std::copy_n(sram_.begin() + static_cast<std::ptrdiff_t>(address - kSramBase), 4, bytes);
    } else if (extRamReady_ && BoardRam::Contains(address, 4)) {
        ram_.Read(address, bytes);
    }
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void BootRom::WriteWord(std::uint32_t address, std::uint32_t value)
{
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
    WriteMemory(address, bytes, 4);
}

bool BootRom::Run(std::uint32_t address, RomLink& link)
{
    // What is at the address: one of the simulator's stand-in applets, or code it cannot run.
    std::string mark;
    // Reads the 24-byte mark plus 16 bytes of name, four at a time. The c_str() below cuts the
    // name at its first NUL.
    for (std::uint32_t i = 0; i < kStandInMark.size() + 16; i += 4) {
        mark += LittleEndian(ReadWord(address + kMarkOffset + i));
    }
    Applet applet = Applet::None;
    const char* name = "";
    if (mark.rfind(kStandInMark, 0) == 0) {
        const std::string which = mark.substr(kStandInMark.size()).c_str();
        if (which == "lowlevelinit") {
            applet = Applet::LowLevel;
        } else if (which == "extram") {
            applet = Applet::ExtRam;
        } else if (which == "nandflash") {
            applet = Applet::Nand;
        }
        // A mark with an unknown name leaves applet None. The name is picked only for the trace
        // line.
        name = kStandIns[applet == Applet::LowLevel ? 0 : applet == Applet::ExtRam ? 1 : 2].name;
    }
    if (applet == Applet::None) {
        dead_ = true;  // a jump into code the board cannot run: it hangs until a power cycle
        return true;
    }

    // The mailbox sits at the applet's address: command at +4, status at +8, arguments from +0x0C.
    const std::uint32_t command = ReadWord(address + kCommand);
    std::uint32_t status = kStatusFailed;
    std::uint32_t commType = ReadWord(address + kArg0);
    std::uint32_t trace = ReadWord(address + kArg1);
    switch (applet) {
    case Applet::LowLevel:
        if (command == 0) {
            status = Failing("lowlevel") ? kStatusFailed : kStatusOk;
            lowLevelDone_ = status == kStatusOk;
        }
        break;
    case Applet::ExtRam:
        if (command == 0) {
            const std::uint32_t busWidth = ReadWord(address + kArg4);
            const bool fails = Failing("extram");
            // SDRAM needs the clocks of the low-level init and a bus of 16 or 32 bits.
            if (!fails && lowLevelDone_ && (busWidth == 16 || busWidth == 32)) {
                status = kStatusOk;
                extRamReady_ = true;
            }
        }
        break;
    case Applet::Nand:
        if (command == 0) {
            nandCommType_ = commType;
            nandTrace_ = trace;
        }
        // The NAND applet keeps the communication type and trace of its init call, and later
        // commands use those instead of their own arguments.
        commType = nandCommType_;
        trace = nandTrace_;
        status = RunNand(address, command);
        break;
    case Applet::None:
        break;
    }
    WriteWord(address + kStatus, status);
    // The command word is replaced by its complement: command 0x13 reads back as 0xFFFFFFEC.
    WriteWord(address + kCommand, ~command);
    // Any NAND command other than 0 and 0x13 counts as the "write" step, including unknown ones.
    const char* step = applet == Applet::LowLevel ? "lowlevel"
                       : applet == Applet::ExtRam ? "extram"
                       : command == 0             ? "nandinit"
                       : command == 0x13          ? "erase"
                                                  : "write";
    // Arms once per power-on, at the first run of the named step, even if that run failed.
    if (!options_.faults.vanishStep.empty() && options_.faults.vanishStep == step && !vanishArmed_) {
        vanishArmed_ = true;
        readsSinceStep_ = 0;
    }

    // The applet reports on the debug UART when its communication type is 1 (DBGU).
    if (commType != 1 || options_.link != BootRomOptions::Link::Uart) {
        return true;
    }
    std::string text;
    if (trace != 0) {
        char line[96];
        std::snprintf(line, sizeof line, "-I- rtu-sim %s: command 0x%X, status %u\n\r", name,
                      static_cast<unsigned>(command), static_cast<unsigned>(status));
        text = line;
    }
    // On the debug UART the ACK byte always follows, after the trace line when there is one.
    text.push_back(static_cast<char>(kAck));
    return link.Write(text);
}

std::uint32_t BootRom::RunNand(std::uint32_t base, std::uint32_t command)
{
    const std::uint32_t a0 = ReadWord(base + kArg0);
    const std::uint32_t a1 = ReadWord(base + kArg1);
    const std::uint32_t a2 = ReadWord(base + kArg2);
    switch (command) {
    case 0:
        if (Failing("nandinit")) {
            return kStatusNoDevice;
        }
        // Init answers in place: arg0 gets the NAND size cut to 32 bits, arg1 the buffer address,
        // arg2 the block size and arg3 the boot header word.
        WriteWord(base + kArg0, static_cast<std::uint32_t>(nandSize_));
        WriteWord(base + kArg1, kNandBuffer);
        WriteWord(base + kArg2, kNandBlock);
        WriteWord(base + kArg3, kBootHeaderWord);
        return kStatusOk;
    case 0x13: {
        // Erases the blocks from the one holding the start to the one holding the end.
        if (Failing("erase")) {
            return kStatusEraseFailed;
        }
        // a0 is the first byte and a1 the last byte, inclusive. a0 = kNandBlock-1 and a1 =
        // kNandBlock erase blocks 0 and 1.
        if (a0 > a1 || a1 >= nandSize_) {
            return kStatusFailed;
        }
        for (std::uint64_t block = a0 / kNandBlock; block <= a1 / kNandBlock; ++block) {
            if (!nand_.Erase(block * kNandBlock, kNandBlock)) {
                return kStatusEraseFailed;
            }
        }
        return kStatusOk;
    }
    case 2: {
        // Writes size bytes of the buffer at a flash offset, within one erase block; a write
        // from the start of a block erases it first.
        const std::uint32_t buffer = a0;
        const std::uint32_t size = a1;
        const std::uint32_t offset = a2;
        if (Failing("write")) {
            return kStatusWriteFailed;
        }
        if (offset % 4 != 0) {
            return kStatusMisaligned;
        }
        // A write must stay inside one erase block: at offset kNandBlock-8 at most 8 bytes fit.
        // The end is summed in 64 bits so it cannot wrap.
        if (size > kNandBlock - offset % kNandBlock || offset + static_cast<std::uint64_t>(size) > nandSize_ ||
            !extRamReady_ || !BoardRam::Contains(buffer, size)) {
            return kStatusFailed;
        }
        std::vector<std::uint8_t> data(size);
        if (!ram_.Read(buffer, data)) {
            return kStatusFailed;
        }
        if (offset % kNandBlock == 0 && !nand_.Erase(offset, kNandBlock)) {
            return kStatusWriteFailed;
        }
        if (!nand_.Program(offset, data)) {
            return kStatusWriteFailed;
        }
        // On success arg0 reports the bytes written; rom-write-zero makes it 0.
        WriteWord(base + kArg0, options_.faults.writeZero ? 0 : size);
        return kStatusOk;
    }
    default:
        return kStatusFailed;
    }
}

// Writes one file per kStandIns entry under dir/tcl_lib/at91sam9x25-ek. Each holds a 4-byte
// branch, mailbox words with trace 1 at +0x10, the mark and applet name at +0x24, a NUL, then
// zeros up to size. Once loaded and started with 'G', Run recognizes these files by their mark.
bool WriteStandInApplets(const std::filesystem::path& dir, std::size_t size, std::string* error)
{
    const std::filesystem::path folder = dir / "tcl_lib" / "at91sam9x25-ek";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        if (error != nullptr) {
            *error = "无法创建 " + folder.string() + "：" + ec.message();
        }
        return false;
    }
    for (const StandIn& applet : kStandIns) {
        std::string bytes = LittleEndian(0xEAFFFFFEU);  // b . : on a real board it only waits
        bytes += std::string(0x0C, '\0');              // command, status, first argument
        bytes += LittleEndian(1);                      // +0x10: trace level 1
        bytes += std::string(kMarkOffset - bytes.size(), '\0');
        bytes += std::string(kStandInMark) + applet.name;
        bytes.push_back('\0');
        // A size below the content length leaves the file unpadded, never cut.
        if (bytes.size() < size) {
            bytes.resize(size, '\0');
        }
        const std::filesystem::path path = folder / applet.file;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            if (error != nullptr) {
                *error = "无法写 " + path.string();
            }
            return false;
        }
    }
    return true;
}

}  // namespace rtusim
