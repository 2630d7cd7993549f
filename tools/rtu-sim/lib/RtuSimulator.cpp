/*
 * Simulates the board behind a pseudo-terminal. Start or StartOnMaster lock the state directory,
 * open the NOR and NAND files and start one thread in Run. Run either hands the link to the boot
 * ROM, when that is enabled and the NAND boot header fails its check, or feeds each received byte
 * to OnByte. OnByte moves from Booting through Autoboot to Prompt, where typed lines are echoed
 * and run, and to Line, where an SOH-started line is run by RunHandshake and answered with SYN,
 * CAN or silence. Other threads reach the running board only through atomic flags plus an eventfd
 * write, and through the mutex-guarded faults, environment and command log.
 */
#include "RtuSimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Crc32.h"
#include "TftpFetch.h"

namespace rtusim {

namespace {

// A handshake line longer than this sets lineTooLong_; the rest is swallowed up to its newline,
// then the board answers "Command too long" and CAN.
constexpr std::size_t kMaxCommandLine = 1024;   // longer lines are refused with CAN
// Typed characters past this length are dropped without echo.
constexpr std::size_t kMaxTypedLine = 255;      // the console's own line editor, as U-Boot's
constexpr unsigned kStrayPauseMs = 150;         // longer than the station's 100-ms poll
constexpr int kStalledWriteMs = 5000;           // output nobody reads for this long is lost
constexpr std::string_view kPrompt = "U-Boot> ";

// Formats into a 512-byte stack buffer: longer results are cut to 511 characters, and a formatting
// error gives an empty string.
std::string Printf(const char* format, auto... args)
{
    char buffer[512];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    if (n < 0) {
        return {};
    }
    return std::string(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// Lower-case hexadecimal without "0x", the form in which filesize and fileaddr are stored and
// which ParseHex reads back.
std::string Hex(std::uint64_t value)
{
    return Printf("%llx", static_cast<unsigned long long>(value));
}

// A U-Boot number: hexadecimal, with or without "0x". The whole text must be the number.
bool ParseHex(std::string_view text, std::uint64_t* value)
{
    // A bare "0x" is not stripped and then fails on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    // At most 8 digits, so every value is at most 0xFFFFFFFF: "12345678" parses, "123456789" is
    // refused, and the 32-bit casts of parsed addresses keep their value.
    if (text.empty() || text.size() > 8) {
        return false;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        v = v * 16 + static_cast<std::uint64_t>(digit);
    }
    *value = v;
    return true;
}

// Splits on spaces and tabs only, collapsing runs: "  a\t b " gives {"a", "b"}, and a blank line
// gives no words.
std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// Subtracts the base before comparing so no sum can overflow; an address just past the end passes
// only with length 0.
bool InNor(std::uint64_t address, std::uint64_t length)
{
    const std::uint64_t base = RtuSimulator::kNorBase;
    return address >= base && address - base <= RtuSimulator::kNorSize &&
           length <= RtuSimulator::kNorSize - (address - base);
}

}  // namespace

RtuSimulator::RtuSimulator(SimOptions options)
    : options_(std::move(options)),
      nor_(NorFile(options_.stateDir), kNorSize),
      nand_(NandFile(options_.stateDir), kNandSize),
      rom_(nand_, ram_, kNandSize),
      faults_(options_.faults)
{
}

RtuSimulator::~RtuSimulator()
{
    Stop();
}

// Creates the directory and takes a nonblocking exclusive flock on its "lock" file, so a second
// simulator on the same directory fails at once. Then it opens both flash files for writing. lock_
// keeps the lock only after every step has worked; on failure the local descriptor closes and
// releases it.
bool RtuSimulator::OpenState(std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    std::error_code ec;
    std::filesystem::create_directories(options_.stateDir, ec);
    if (ec) {
        return fail("无法创建状态目录 " + options_.stateDir.string() + "：" + ec.message());
    }
    const auto lockPath = options_.stateDir / "lock";
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.Valid()) {
        return fail("无法打开 " + lockPath.string() + "：" + std::strerror(errno));
    }
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        return fail("状态目录 " + options_.stateDir.string() + " 正被另一个 rtu-sim 使用，请换一个目录或先停止它");
    }
    if (!nor_.Open(false, error) || !nand_.Open(false, error)) {
        return false;
    }
    lock_ = std::move(lock);
    return true;
}

// Does nothing when already running. Otherwise it makes a new pseudo-terminal pair, sets the slave
// raw at 115200 baud and starts the board on the master.
bool RtuSimulator::Start(std::string* error)
{
    if (Running()) {
        return true;
    }
    auto fail = [&](const char* what) {
        if (error != nullptr) {
            *error = std::string("无法创建伪终端（") + what + "）：" + std::strerror(errno);
        }
        return false;
    };
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.Valid()) {
        return fail("posix_openpt");
    }
    if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) {
        return fail("grantpt");
    }
    char name[128] = {};
    if (::ptsname_r(master.Get(), name, sizeof name) != 0) {
        return fail("ptsname");
    }
    // The board keeps the slave end open itself: the link then never hangs up while the
    // station closes and reopens its port, and the line is raw before anyone opens it.
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.Valid()) {
        return fail("open slave");
    }
    // If the settings cannot be read the line is left as it is and the board still starts.
    termios tio{};
    if (::tcgetattr(slave.Get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        ::tcsetattr(slave.Get(), TCSANOW, &tio);
    }
    if (!Launch(std::move(master), error)) {
        return false;
    }
    slave_ = std::move(slave);
    slavePath_ = name;
    return true;
}

// Works on a master the caller owns: a close-on-exec duplicate is taken so both sides close their
// own copy. No slave is held and slavePath_ stays empty.
bool RtuSimulator::StartOnMaster(int masterFd, std::string* error)
{
    if (Running()) {
        return true;
    }
    UniqueFd master(::fcntl(masterFd, F_DUPFD_CLOEXEC, 0));
    if (!master.Valid()) {
        if (error != nullptr) {
            *error = std::string("无法复制伪终端描述符：") + std::strerror(errno);
        }
        return false;
    }
    slavePath_.clear();
    return Launch(std::move(master), error);
}

bool RtuSimulator::Launch(UniqueFd master, std::string* error)
{
    // The state is opened on the first launch; Stop releases lock_, so a later launch locks the
    // directory again.
    if (!lock_.Valid() && !OpenState(error)) {
        return false;
    }
    // Emit, Run and RomLink depend on read and write returning EAGAIN instead of blocking the
    // board's thread.
    const int flags = ::fcntl(master.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        if (error != nullptr) {
            *error = std::string("无法设置伪终端为非阻塞：") + std::strerror(errno);
        }
        return false;
    }
    // Every wake adds 1 to the counter and it stays readable until Run reads it, so each poll in
    // progress or to come sees the wake.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.Valid()) {
        if (error != nullptr) {
            *error = std::string("eventfd：") + std::strerror(errno);
        }
        return false;
    }
    master_ = std::move(master);
    wake_ = std::move(wake);
    romMode_ = options_.bootRom.enabled && !BootRom::CheckBootHeader(nand_, nullptr, nullptr);
    stop_ = false;
    powerCycle_ = false;
    restart_ = false;
    bytesIn_ = 0;
    {
        std::lock_guard lock(commandsMutex_);
        commands_.clear();
    }
    // The thread starts last, after every flag and field it reads has been reset.
    thread_ = std::thread([this] { Run(); });
    return true;
}

// stop_ is set before the eventfd write so the woken thread sees it, and the descriptors close
// only after the join.
void RtuSimulator::Stop()
{
    if (thread_.joinable()) {
        stop_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
        thread_.join();
    }
    slave_.Reset();
    master_.Reset();
    wake_.Reset();
    lock_.Reset();
    slavePath_.clear();
}

// Only sets the flag and wakes the thread; the board's thread itself powers on again, and Restart
// sets restart_ first so PowerOn gets bootTextAtOnce.
void RtuSimulator::PowerCycle()
{
    if (!thread_.joinable()) {
        return;
    }
    powerCycle_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

void RtuSimulator::Restart()
{
    if (!thread_.joinable()) {
        return;
    }
    restart_ = true;
    PowerCycle();
}

void RtuSimulator::SetFaults(FaultSettings faults)
{
    std::lock_guard lock(faultsMutex_);
    faults_ = std::move(faults);
}

FaultSettings RtuSimulator::Faults() const
{
    std::lock_guard lock(faultsMutex_);
    return faults_;
}

std::vector<std::uint8_t> RtuSimulator::ReadNor(std::uint32_t address, std::size_t length) const
{
    std::vector<std::uint8_t> out(length);
    // Any range outside the NOR, or a failed read, gives an empty vector, as does length 0.
    if (!InNor(address, length) || !nor_.Read(address - kNorBase, out)) {
        return {};
    }
    return out;
}

std::vector<std::uint8_t> RtuSimulator::ReadNand(std::uint64_t offset, std::size_t length) const
{
    std::vector<std::uint8_t> out(length);
    if (!nand_.Read(offset, out)) {
        return {};
    }
    return out;
}

std::vector<std::uint8_t> RtuSimulator::ReadRam(std::uint32_t address, std::size_t length) const
{
    std::vector<std::uint8_t> out(length);
    if (!ram_.Read(address, out)) {
        return {};
    }
    return out;
}

EnvMap RtuSimulator::RunningEnv() const
{
    std::lock_guard lock(envMutex_);
    return env_;
}

EnvMap RtuSimulator::SavedEnv() const
{
    EnvMap saved;
    // Reads the file on each call, so it shows what saveenv last stored, not the running
    // environment.
    BoardEnv::Load(EnvFile(options_.stateDir), &saved);
    return saved;
}

std::vector<std::string> RtuSimulator::Commands() const
{
    std::lock_guard lock(commandsMutex_);
    return commands_;
}

// ---- the board's thread ----

bool RtuSimulator::WakeRequested() const
{
    pollfd fd{wake_.Get(), POLLIN, 0};
    // A zero-timeout poll that does not read the counter, so the wake stays pending for Run.
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

bool RtuSimulator::Pause(unsigned ms)
{
    pollfd fd{wake_.Get(), POLLIN, 0};
    // Sleeps ms milliseconds, returning false as soon as a wake arrives; ms 0 only checks for one.
    const int ready = ::poll(&fd, 1, static_cast<int>(ms));
    return !(ready > 0 && (fd.revents & POLLIN) != 0);
}

bool RtuSimulator::Emit(std::string_view text)
{
    std::size_t done = 0;
    // The loop waits only while the terminal's queue is full. A UART does not wait for its
    // listener: when nobody has read for kStalledWriteMs the rest of the text is lost, as
    // on a cable nobody listens to. A power cut or shutdown ends the wait at once.
    int stalledMs = 0;
    while (done < text.size() && stalledMs < kStalledWriteMs) {
        const ssize_t n = ::write(master_.Get(), text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return !WakeRequested();  // nobody holds the other end: the text is lost, as on a cut cable
        }
        pollfd fds[2] = {{master_.Get(), POLLOUT, 0}, {wake_.Get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, 100);
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            return false;
        }
        // Only timed-out polls count toward the limit: 50 of 100 ms make kStalledWriteMs.
        if (ready == 0) {
            stalledMs += 100;
        }
    }
    return true;
}

bool RtuSimulator::EmitByte(std::uint8_t byte)
{
    const char c = static_cast<char>(byte);
    return Emit(std::string_view(&c, 1));
}

void RtuSimulator::Run()
{
    PowerOn(false);
    std::vector<std::uint8_t> buffer(4096);
    while (!stop_) {
        // exchange clears the flag, so one request powers the board on once however many wakes
        // came with it.
        if (powerCycle_.exchange(false)) {
            PowerOn(restart_.exchange(false));
            continue;
        }
        if (romMode_) {
            // The boot ROM serves the link until a power cut or shutdown wakes the board.
            const BootRomOptions& rom = options_.bootRom;
            // Pacing applies only on the UART link, even when asked for.
            RomLink link(master_.Get(), wake_.Get(), rom.paced && rom.link == BootRomOptions::Link::Uart);
            rom_.Serve(link);
            bytesIn_ += link.Received();
            std::uint64_t count = 0;
            // Drains the wake. When nothing was pending and neither flag is set, the short pause
            // keeps the loop from calling Serve again at once.
            if (::read(wake_.Get(), &count, sizeof count) < 0 && !stop_ && !powerCycle_) {
                Pause(50);
            }
            continue;
        }
        pollfd fds[2] = {{master_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        // The one-second timeout makes the loop look at stop_ again even without a wake.
        if (::poll(fds, 2, 1000) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The wake is taken before any input; what the station sent meanwhile is thrown away by
        // the tcflush in PowerOn.
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_.Get(), &count, sizeof count);
            continue;  // the flags say what to do
        }
        if ((fds[0].revents & POLLIN) == 0) {
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
                Pause(50);  // nobody holds the other end yet; look again shortly
            }
            continue;
        }
        const ssize_t got = ::read(master_.Get(), buffer.data(), buffer.size());
        if (got <= 0) {
            continue;
        }
        bytesIn_ += static_cast<std::uint64_t>(got);
        for (ssize_t i = 0; i < got; ++i) {
            // A false from OnByte means a wake cut the output, so the rest of this chunk is
            // dropped and the next pass handles the wake.
            if (!OnByte(buffer[static_cast<std::size_t>(i)])) {
                break;
            }
        }
    }
}

void RtuSimulator::PowerOn(bool bootTextAtOnce)
{
    ram_.Clear();
    EnvMap env;
    // A missing or unreadable saved environment falls back to the defaults.
    const bool saved = BoardEnv::Load(EnvFile(options_.stateDir), &env);
    if (!saved) {
        env = BoardEnv::Defaults();
    }
    {
        std::lock_guard lock(envMutex_);
        env_ = std::move(env);
    }
    ::tcflush(master_.Get(), TCIFLUSH);  // what was sent to a board without power is gone
    // Checked again at each power-on, so writing a valid boot header and cutting the power
    // switches the board from the ROM to the console, and erasing it switches back.
    romMode_ = options_.bootRom.enabled && !BootRom::CheckBootHeader(nand_, nullptr, nullptr);
    if (romMode_) {
        rom_.PowerOn(options_.bootRom);
        return;
    }
    mode_ = Mode::Booting;
    line_.clear();
    lineTooLong_ = false;
    handshake_ = false;
    activeRule_.reset();
    lastFetched_.clear();
    corruptPending_ = false;
    // A zero byte in Booting emits the banner at once; otherwise the banner waits for the
    // station's first byte, which is then taken as the key that stops autoboot.
    if (options_.bannerAtPowerOn || bootTextAtOnce) {
        OnByte('\0');
    }
}

bool RtuSimulator::OnByte(std::uint8_t byte)
{
    switch (mode_) {
    case Mode::Booting: {
        // The boot text comes as the board starts; the station's first key stops the
        // autoboot countdown at once.
        const FaultSettings faults = Faults();
        // With noBanner the board prints only the first line and goes Dead, ignoring every byte
        // until the power is cut.
        if (faults.noBanner) {
            mode_ = Mode::Dead;
            return Emit("\r\nRomBOOT\r\n");
        }
        mode_ = Mode::Autoboot;
        EnvMap saved;
        const bool hasSaved = BoardEnv::Load(EnvFile(options_.stateDir), &saved);
        std::string banner =
            "\r\nRomBOOT\r\n\r\nTreskBoot 2.4 (NAND)\r\n\r\n\r\n"
            "U-Boot 2010.06 (Kelvane RTU, AT91SAM9X25)\r\n\r\n"
            "DRAM:  64 MiB\r\nFlash: 16 MiB\r\nNAND:  128 MiB\r\n";
        // The warning appears only when no saved environment could be loaded, the same test
        // PowerOn makes.
        if (!hasSaved) {
            banner += "*** Warning - bad CRC, using default environment\r\n\r\n";
        }
        banner += "In:    serial\r\nOut:   serial\r\nErr:   serial\r\nNet:   macb0, macb1\r\n"
                  "Hit any key to stop autoboot:  3 \b\b\b 0 \r\n";
        banner += kPrompt;
        return Emit(banner);
    }
    case Mode::Autoboot:
        // The countdown was stopped; the rest of the station's "Y" burst is swallowed, so
        // no echo piles up behind the banner. A line end or a command request ends it.
        if (byte != '\r' && byte != '\n' && byte != kSoh) {
            return true;
        }
        mode_ = Mode::Prompt;
        if (byte != kSoh) {
            return Emit("\r\n" + std::string(kPrompt));
        }
        [[fallthrough]];
    case Mode::Prompt:
        // SOH starts a handshake line; the board says it is ready with SYN, unless ignoreSoh makes
        // it stay silent.
        if (byte == kSoh) {
            const FaultSettings faults = Faults();
            if (faults.ignoreSoh) {
                return true;
            }
            if (faults.strayText && (!Emit(kStrayText) || !Pause(kStrayPauseMs))) {
                return false;
            }
            mode_ = Mode::Line;
            line_.clear();
            lineTooLong_ = false;
            return EmitByte(kSyn);
        }
        if (byte == '\r' || byte == '\n') {
            std::string typed;
            typed.swap(line_);
            if (!Emit("\r\n")) {
                return false;
            }
            // Only a line with words runs a command; a blank line just shows the prompt again.
            // handshake_ false keeps Progress from sending anything during typed commands.
            if (!Split(typed).empty()) {
                handshake_ = false;
                current_ = Faults();
                activeRule_.reset();
                // An aborted command returns without a prompt, since the wake that cut it ends
                // this board session.
                if (Execute(typed) == Outcome::Aborted) {
                    return false;
                }
            }
            return Emit(kPrompt);
        }
        // Ctrl-C drops the typed line.
        if (byte == 0x03) {
            line_.clear();
            return Emit("<INTERRUPT>\r\n" + std::string(kPrompt));
        }
        // Backspace or DEL remove one character, and "\b \b" blanks it on the station's screen; on
        // an empty line nothing is echoed.
        if (byte == 0x08 || byte == 0x7F) {
            if (!line_.empty()) {
                line_.pop_back();
                return Emit("\b \b");
            }
            return true;
        }
        // Only printable characters are taken and echoed; any other byte is ignored.
        if (byte >= 0x20 && byte < 0x7F && line_.size() < kMaxTypedLine) {
            line_.push_back(static_cast<char>(byte));
            return EmitByte(byte);
        }
        return true;
    case Mode::Line:
        if (byte == '\n') {
            std::string line;
            line.swap(line_);
            // A CR before the LF is dropped, so "cmd\r\n" and "cmd\n" run alike.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            mode_ = Mode::Prompt;
            if (lineTooLong_) {
                lineTooLong_ = false;
                {
                    std::lock_guard lock(commandsMutex_);
                    commands_.push_back(line);
                }
                return Emit("Command too long\r\n") && EmitByte(kCan);
            }
            return RunHandshake(line);
        }
        // Bytes past kMaxCommandLine are dropped, but the line still ends only at its LF.
        if (line_.size() < kMaxCommandLine) {
            line_.push_back(static_cast<char>(byte));
        } else {
            lineTooLong_ = true;
        }
        return true;
    case Mode::Hung:
    case Mode::Dead:
        return true;
    }
    return true;
}

// Logs the line, takes one copy of the faults for the whole command and picks the first rule whose
// prefix starts the line.
bool RtuSimulator::RunHandshake(const std::string& line)
{
    {
        std::lock_guard lock(commandsMutex_);
        commands_.push_back(line);
    }
    handshake_ = true;
    current_ = Faults();
    activeRule_.reset();
    progressCount_ = 0;
    for (const FaultRule& rule : current_.rules) {
        // A prefix match: an empty prefix matches every line, and the first matching rule in the
        // list wins.
        if (line.compare(0, rule.prefix.size(), rule.prefix) == 0) {
            activeRule_ = rule;
            break;
        }
    }
    Outcome outcome = Outcome::Done;
    // A Hang rule hangs before the command runs, whatever its count; any other rule with count 0
    // gives CAN or a hang at once, and the rest run the command and let Progress apply the rule.
    if (activeRule_ && activeRule_->kind == FaultRule::Kind::Hang) {
        outcome = Outcome::Hung;
    } else if (activeRule_ && activeRule_->afterProgress == 0) {
        outcome = activeRule_->kind == FaultRule::Kind::Can ? Outcome::Failed : Outcome::Hung;
    } else {
        outcome = Execute(line);
    }
    handshake_ = false;
    switch (outcome) {
    case Outcome::Done:
        // Success is SYN, with the stray text and a pause first when that fault is set.
        if (current_.strayText && (!Emit(kStrayText) || !Pause(kStrayPauseMs))) {
            return false;
        }
        return EmitByte(kSyn);
    case Outcome::Failed:
        return EmitByte(kCan);
    case Outcome::Hung:
        mode_ = Mode::Hung;  // until the power is cut
        return true;
    case Outcome::Aborted:
        return false;
    }
    return false;
}

// Sends one progress byte only inside a handshake. With afterProgress 3 the third byte goes out
// and the command then ends as Failed for a Can rule, Hung otherwise.
std::optional<RtuSimulator::Outcome> RtuSimulator::Progress(std::uint8_t byte)
{
    if (!handshake_) {
        return std::nullopt;
    }
    if (!EmitByte(byte)) {
        return Outcome::Aborted;
    }
    ++progressCount_;
    // progressCount_ is at least 1 here, so a rule with count 0 never matches; RunHandshake
    // handles that case before running the command.
    if (activeRule_ && activeRule_->afterProgress == progressCount_) {
        return activeRule_->kind == FaultRule::Kind::Can ? Outcome::Failed : Outcome::Hung;
    }
    return std::nullopt;
}

RtuSimulator::Outcome RtuSimulator::Execute(const std::string& line)
{
    const std::vector<std::string> args = Split(line);
    if (args.empty()) {
        return Outcome::Done;
    }
    const std::string& name = args[0];
    const auto& missing = current_.missingCommands;
    // Commands listed in missingCommands answer exactly like unknown ones.
    if (std::find(missing.begin(), missing.end(), name) != missing.end()) {
        return Emit("Unknown command '" + name + "' - try 'help'\r\n") ? Outcome::Failed : Outcome::Aborted;
    }
    if (name == "setenv") {
        return CmdSetenv(args, line);
    }
    if (name == "saveenv") {
        return CmdSaveenv();
    }
    if (name == "printenv") {
        return CmdPrintenv(args);
    }
    if (name == "tftp" || name == "tftpboot") {
        return CmdTftp(args);
    }
    if (name == "erase") {
        return CmdErase(args);
    }
    if (name == "cp.b") {
        return CmdCopy(args);
    }
    if (name == "nand") {
        return CmdNand(args);
    }
    if (name == "crc32") {
        return CmdCrc32(args);
    }
    if (name == "help" || name == "?") {
        return CmdHelp();
    }
    if (name == "reset") {
        // The board restarts itself: what follows is a power-up, banner and all.
        if (!Emit("resetting ...\r\n")) {
            return Outcome::Aborted;
        }
        // The reset goes through the same flag and wake as PowerCycle. Returning Aborted sends no
        // prompt or SYN, and Run then calls PowerOn(false), so the banner waits unless
        // bannerAtPowerOn is set.
        powerCycle_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
        return Outcome::Aborted;
    }
    if (name == "version") {
        return Emit("\r\nU-Boot 2010.06 (Kelvane RTU, AT91SAM9X25)\r\n") ? Outcome::Done : Outcome::Aborted;
    }
    return Emit("Unknown command '" + name + "' - try 'help'\r\n") ? Outcome::Failed : Outcome::Aborted;
}

RtuSimulator::Outcome RtuSimulator::CmdHelp()
{
    static constexpr std::string_view kHelp =
        "?       - alias for 'help'\r\n"
        "cp      - memory copy (cp.b SRC DST LEN)\r\n"
        "crc32   - checksum calculation (crc32 ADDR LEN [STORE])\r\n"
        "erase   - erase FLASH memory (erase START END | erase START +LEN)\r\n"
        "help    - print online help\r\n"
        "nand    - NAND sub-system (nand erase OFF LEN | nand write ADDR OFF LEN | nand read ADDR OFF LEN)\r\n"
        "printenv- print environment variables\r\n"
        "reset   - Perform RESET of the CPU\r\n"
        "saveenv - save environment variables to persistent storage\r\n"
        "setenv  - set environment variables\r\n"
        "tftpboot- boot image via network using TFTP protocol (tftp ADDR FILE)\r\n"
        "version - print monitor version\r\n";
    return Emit(kHelp) ? Outcome::Done : Outcome::Aborted;
}

// The value is the text after the name: "setenv  a  x y " stores "x y", and "setenv a" with
// nothing after it deletes a.
RtuSimulator::Outcome RtuSimulator::CmdSetenv(const std::vector<std::string>& args, const std::string& line)
{
    if (args.size() < 2) {
        return Emit("Usage:\r\nsetenv name value ...\r\n") ? Outcome::Failed : Outcome::Aborted;
    }
    // The value is the rest of the line after the name, blanks around it dropped.
    std::size_t pos = line.find(args[1], line.find("setenv") + 6);
    // The search starts after the word "setenv", so a name such as "env" is not found inside the
    // command word.
    pos += args[1].size();
    const std::size_t first = line.find_first_not_of(" \t", pos);
    std::string value;
    if (first != std::string::npos) {
        const std::size_t last = line.find_last_not_of(" \t");
        value = line.substr(first, last - first + 1);
    }
    std::lock_guard lock(envMutex_);
    if (value.empty()) {
        env_.erase(args[1]);
    } else {
        env_[args[1]] = value;
    }
    return Outcome::Done;
}

RtuSimulator::Outcome RtuSimulator::CmdSaveenv()
{
    if (!Emit("Saving Environment to Flash...\r\nUn-Protected 1 sectors\r\nErasing Flash...\r\n")) {
        return Outcome::Aborted;
    }
    // flashDelayMs makes the save take time like a real flash write; a wake during the pause
    // aborts it.
    if (current_.flashDelayMs > 0 && !Pause(current_.flashDelayMs)) {
        return Outcome::Aborted;
    }
    EnvMap env = RunningEnv();
    if (!BoardEnv::Save(EnvFile(options_.stateDir), env)) {
        return Emit("Error: cannot write the environment sector\r\n") ? Outcome::Failed : Outcome::Aborted;
    }
    return Emit(". done\r\nErased 1 sectors\r\nWriting to Flash... done\r\nProtected 1 sectors\r\n")
               ? Outcome::Done
               : Outcome::Aborted;
}

RtuSimulator::Outcome RtuSimulator::CmdPrintenv(const std::vector<std::string>& args)
{
    const EnvMap env = RunningEnv();
    std::string text;
    if (args.size() < 2) {
        std::size_t size = 0;
        // Each entry counts as name plus value plus 2 bytes, so "a=bc" counts 5.
        for (const auto& [name, value] : env) {
            text += name + "=" + value + "\r\n";
            size += name.size() + value.size() + 2;
        }
        text += Printf("\r\nEnvironment size: %zu/131068 bytes\r\n", size);
        return Emit(text) ? Outcome::Done : Outcome::Aborted;
    }
    bool missing = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto it = env.find(args[i]);
        if (it == env.end()) {
            text += "## Error: \"" + args[i] + "\" not defined\r\n";
            missing = true;
        } else {
            text += it->first + "=" + it->second + "\r\n";
        }
    }
    if (!Emit(text)) {
        return Outcome::Aborted;
    }
    // One undefined name makes the whole command fail, though the names that were found are still
    // printed.
    return missing ? Outcome::Failed : Outcome::Done;
}

RtuSimulator::Outcome RtuSimulator::CmdTftp(const std::vector<std::string>& args)
{
    const EnvMap env = RunningEnv();
    auto envOr = [&](const char* name, std::string fallback) {
        const auto it = env.find(name);
        return it == env.end() ? fallback : it->second;
    };
    std::uint64_t address = 0;
    std::string file;
    // With three words the address must parse; with two, loadaddr is used and a missing or bad
    // loadaddr falls back to 0x20008000. Three words with a bad address get the usage text.
    if (args.size() == 3 && ParseHex(args[1], &address)) {
        file = args[2];
    } else if (args.size() == 2) {
        if (!ParseHex(envOr("loadaddr", "0x20008000"), &address)) {
            address = 0x20008000U;
        }
        file = args[1];
    } else {
        return Emit("Usage:\r\ntftpboot [loadAddress] [[hostIPaddr:]bootfilename]\r\n") ? Outcome::Failed
                                                                                         : Outcome::Aborted;
    }
    // --tftp-host overrides serverip, and "host:file" in the command overrides both.
    std::string server = options_.tftpHost.empty() ? envOr("serverip", "") : options_.tftpHost;
    if (const auto colon = file.find(':'); colon != std::string::npos) {
        server = file.substr(0, colon);
        file = file.substr(colon + 1);
    }
    const std::string ip = envOr("ipaddr", "");
    if (ip.empty()) {
        return Emit("*** ERROR: `ipaddr' not set\r\n") ? Outcome::Failed : Outcome::Aborted;
    }
    if (server.empty()) {
        return Emit("*** ERROR: `serverip' not set\r\n") ? Outcome::Failed : Outcome::Aborted;
    }
    if (!TftpFetch::IsLocalAddress(server)) {
        // The simulated board stays on this machine: it never sends onto a real network.
        return Emit("*** ERROR: serverip " + server + " 不是本机地址；模拟板只向本机发送 TFTP 请求，请把 serverip 设为本机地址或用 --tftp-host\r\n")
                   ? Outcome::Failed
                   : Outcome::Aborted;
    }
    // Only the first byte is checked here; the write callback checks each block and refuses one
    // that would run past RAM.
    if (!BoardRam::Contains(address, 1)) {
        return Emit("*** ERROR: load address 0x" + Hex(address) + " is not in RAM\r\n") ? Outcome::Failed
                                                                                       : Outcome::Aborted;
    }
    if (!Emit("Using macb0 device\r\nTFTP from server " + server + "; our IP address is " + ip +
              "\r\nFilename '" + file + "'.\r\nLoad address: 0x" + Hex(address) + "\r\nLoading: ")) {
        return Outcome::Aborted;
    }
    TftpRequest request;
    request.server = server;
    request.port = options_.tftpPort;
    request.file = file;
    request.timeoutMs = options_.tftpTimeoutMs;
    request.retries = options_.tftpRetries;
    const auto base = static_cast<std::uint32_t>(address);
    bool cut = false;
    unsigned hashes = 0;
    // The fetch watches the wake descriptor, so a power cut or shutdown ends the transfer as
    // Aborted.
    TftpFetch fetch(wake_.Get());
    const TftpOutcome result = fetch.Run(
        request,
        [&](std::uint64_t offset, std::span<const std::uint8_t> data) {
            return BoardRam::Contains(base + offset, data.size()) &&
                   ram_.Write(static_cast<std::uint32_t>(base + offset), data);
        },
        [&](std::uint64_t blocks) {
            // One '#' every 10 blocks, and a line break after each 65th; once Emit fails, cut
            // stays true and nothing more is printed.
            if (blocks % 10 != 0 || cut) {
                return;
            }
            ++hashes;
            cut = !Emit(hashes % 65 == 0 ? "#\r\n\t " : "#");
        });
    if (cut || result.result == TftpOutcome::Result::Aborted) {
        return Outcome::Aborted;
    }
    if (result.result != TftpOutcome::Result::Done) {
        return Emit(result.error + "\r\n") ? Outcome::Failed : Outcome::Aborted;
    }
    {
        std::lock_guard lock(envMutex_);
        env_["filesize"] = Hex(result.bytes);
        env_["fileaddr"] = Hex(address);
    }
    lastFetched_ = file;
    // Arms the corruption only when this file is the one named in the faults; the next flash write
    // consumes it through CorruptionFor.
    corruptPending_ = current_.corruptWrite && file == current_.corruptWriteFile;
    return Emit(Printf("\r\ndone\r\nBytes transferred = %llu (%llx hex)\r\n",
                       static_cast<unsigned long long>(result.bytes),
                       static_cast<unsigned long long>(result.bytes)))
               ? Outcome::Done
               : Outcome::Aborted;
}

// "erase START END" takes END as the last byte to erase, "+LEN" is rounded up to whole sectors,
// and both ends must lie on sector boundaries.
RtuSimulator::Outcome RtuSimulator::CmdErase(const std::vector<std::string>& args)
{
    auto failWith = [&](std::string_view text) { return Emit(text) ? Outcome::Failed : Outcome::Aborted; };
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (args.size() != 3 || !ParseHex(args[1], &start)) {
        return failWith("Usage:\r\nerase start end\r\nerase start +len\r\n");
    }
    if (!InNor(start, 1)) {
        return failWith("Error: address range not in flash\r\n");
    }
    if (!args[2].empty() && args[2][0] == '+') {
        std::uint64_t length = 0;
        if (!ParseHex(std::string_view(args[2]).substr(1), &length) || length == 0) {
            return failWith("Bad length format\r\n");
        }
        // "+len" ends at the end of the sector that holds the last byte.
        end = start + length - 1;
        // Rounds end up to the last byte of its sector: with sector size S, a start on a boundary
        // and length 1 give start + S - 1, and an end already on a sector's last byte stays where
        // it is.
        end = end - ((end - kNorBase) % kNorSector) + kNorSector - 1;
        if (end < start) {
            return failWith("Bad length format\r\n");
        }
    } else if (!ParseHex(args[2], &end)) {
        return failWith("Bad address format\r\n");
    }
    if (end < start || !InNor(start, end - start + 1)) {
        return failWith("Error: address range not in flash\r\n");
    }
    // start must begin a sector and end + 1 must begin the next one.
    if ((start - kNorBase) % kNorSector != 0 || (end + 1 - kNorBase) % kNorSector != 0) {
        return failWith("Error: start and/or end address not on sector boundary\r\n");
    }
    if (!Emit("\r\n")) {
        return Outcome::Aborted;
    }
    unsigned sectors = 0;
    // One erase and one dot per sector: from base to base + 2S - 1 erases 2 sectors and reports 2.
    for (std::uint64_t at = start; at < end; at += kNorSector) {
        if (!nor_.Erase(at - kNorBase, kNorSector)) {
            return failWith(" Flash erase error\r\n");
        }
        ++sectors;
        if (!Emit(".") || (current_.flashDelayMs > 0 && !Pause(current_.flashDelayMs))) {
            return Outcome::Aborted;
        }
    }
    return Emit(Printf(" done\r\nErased %u sectors\r\n", sectors)) ? Outcome::Done : Outcome::Aborted;
}

// RAM is tried first, then NOR; the NAND is not on this bus, and a range that straddles RAM and
// NOR fails.
bool RtuSimulator::ReadMemory(std::uint32_t address, std::span<std::uint8_t> out) const
{
    if (BoardRam::Contains(address, out.size())) {
        return ram_.Read(address, out);
    }
    if (InNor(address, out.size())) {
        return nor_.Read(address - kNorBase, out);
    }
    return false;
}

// Copies in kCopyUnit pieces between RAM and NOR. A NOR target is programmed, not overwritten, so
// cells that were not erased keep their cleared bits.
RtuSimulator::Outcome RtuSimulator::CmdCopy(const std::vector<std::string>& args)
{
    auto failWith = [&](std::string_view text) { return Emit(text) ? Outcome::Failed : Outcome::Aborted; };
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    std::uint64_t length = 0;
    if (args.size() != 4 || !ParseHex(args[1], &source) || !ParseHex(args[2], &target) ||
        !ParseHex(args[3], &length)) {
        return failWith("Usage:\r\ncp [.b, .w, .l] source target count\r\n");
    }
    if (length == 0) {
        return failWith("Zero length ???\r\n");
    }
    const bool sourceOk = BoardRam::Contains(source, length) || InNor(source, length);
    const bool toRam = BoardRam::Contains(target, length);
    const bool toNor = InNor(target, length);
    if (!sourceOk || (!toRam && !toNor)) {
        return failWith("Error: copy range outside RAM and flash\r\n");
    }
    if (toNor && !Emit("Copy to Flash... ")) {
        return Outcome::Aborted;
    }
    // Corruption applies only to NOR targets, and CorruptionFor is called only then, so a RAM copy
    // never uses up a pending corruption.
    const std::optional<std::uint64_t> spoilt = toNor ? CorruptionFor(length) : std::nullopt;
    std::vector<std::uint8_t> chunk(kCopyUnit);
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyUnit, length - done));
        const std::span<std::uint8_t> piece(chunk.data(), n);
        const auto from = static_cast<std::uint32_t>(source + done);
        const auto to = static_cast<std::uint32_t>(target + done);
        if (!ReadMemory(from, piece)) {
            return failWith("Error: read failed\r\n");
        }
        // The low bit is flipped in whichever piece holds the chosen offset.
        if (spoilt && *spoilt >= done && *spoilt < done + n) {
            piece[*spoilt - done] ^= 0x01U;
        }
        const bool written = toNor ? nor_.Program(to - kNorBase, piece) : ram_.Write(to, piece);
        if (!written) {
            return failWith("Flash write error\r\n");
        }
        done += n;
        if (toNor && current_.flashDelayMs > 0 && !Pause(current_.flashDelayMs)) {
            return Outcome::Aborted;
        }
        // During a handshake each piece sends one ACK, and the fault rule may end the copy there.
        if (const auto end = Progress(kAck)) {
            return *end;
        }
    }
    if (toNor && !Emit("done\r\n")) {
        return Outcome::Aborted;
    }
    return Outcome::Done;
}

RtuSimulator::Outcome RtuSimulator::CmdNand(const std::vector<std::string>& args)
{
    auto failWith = [&](std::string_view text) { return Emit(text) ? Outcome::Failed : Outcome::Aborted; };
    static constexpr std::string_view kUsage =
        "Usage:\r\nnand erase [off size] | nand write addr off size | nand read addr off size\r\n";
    if (args.size() < 2) {
        return failWith(kUsage);
    }
    const std::string& sub = args[1];
    if (sub == "erase") {
        std::uint64_t offset = 0;
        // "nand erase" with no range erases the whole chip.
        std::uint64_t length = kNandSize;
        if (args.size() == 4) {
            if (!ParseHex(args[2], &offset) || !ParseHex(args[3], &length)) {
                return failWith(kUsage);
            }
        } else if (args.size() != 2) {
            return failWith(kUsage);
        }
        // Ordered so no sum can overflow: the offset is checked before size minus offset is taken.
        if (offset > kNandSize || length > kNandSize - offset || length == 0) {
            return failWith("Error: erase range outside the NAND\r\n");
        }
        if (offset % kNandBlock != 0 || length % kNandBlock != 0) {
            return failWith("Error: offset and size must be multiples of the erase block (0x20000)\r\n");
        }
        if (!Emit(Printf("\r\nNAND erase: device 0 offset 0x%llx, size 0x%llx\r\n",
                         static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length)))) {
            return Outcome::Aborted;
        }
        for (std::uint64_t at = offset; at < offset + length; at += kNandBlock) {
            if (!nand_.Erase(at, kNandBlock)) {
                return failWith("NAND erase error\r\n");
            }
            if (current_.flashDelayMs > 0 && !Pause(current_.flashDelayMs)) {
                return Outcome::Aborted;
            }
        }
        // Reports the offset of the last block erased.
        return Emit(Printf("Erasing at 0x%llx -- 100%% complete.\r\nOK\r\n",
                           static_cast<unsigned long long>(offset + length - kNandBlock)))
                   ? Outcome::Done
                   : Outcome::Aborted;
    }
    if (sub != "write" && sub != "read") {
        return failWith(kUsage);
    }
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    if (args.size() != 5 || !ParseHex(args[2], &address) || !ParseHex(args[3], &offset) ||
        !ParseHex(args[4], &length)) {
        return failWith(kUsage);
    }
    const bool write = sub == "write";
    // Whole pages are written, so the rounded-up page count must fit: a length one byte over a
    // page needs two pages of room.
    const std::uint64_t pages = (length + kNandPage - 1) / kNandPage;
    if (length == 0 || !BoardRam::Contains(address, length) || offset > kNandSize ||
        pages * kNandPage > kNandSize - offset) {
        return failWith("Error: range outside RAM or NAND\r\n");
    }
    // Only the offset must be page-aligned; the length may end inside a page.
    if (offset % kNandPage != 0) {
        return failWith("Attempt to write non page aligned data\r\n");
    }
    if (!Emit(Printf("\r\nNAND %s: device 0 offset 0x%llx, size 0x%llx\r\n", write ? "write" : "read",
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length)))) {
        return Outcome::Aborted;
    }
    const std::optional<std::uint64_t> spoilt = write ? CorruptionFor(length) : std::nullopt;
    std::vector<std::uint8_t> page(kNandPage);
    for (std::uint64_t done = 0; done < length; done += kNandPage) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kNandPage, length - done));
        const auto ramAt = static_cast<std::uint32_t>(address + done);
        if (write) {
            // A short last page is padded with 0xFF, which leaves its cells as they were.
            std::fill(page.begin(), page.end(), std::uint8_t{0xFF});
            if (!ram_.Read(ramAt, std::span<std::uint8_t>(page.data(), n))) {
                return failWith("NAND write error\r\n");
            }
            if (spoilt && *spoilt >= done && *spoilt < done + n) {
                page[*spoilt - done] ^= 0x01U;
            }
            if (!nand_.Program(offset + done, page)) {
                return failWith("NAND write error\r\n");
            }
        } else if (!nand_.Read(offset + done, page) ||
                   !ram_.Write(ramAt, std::span<const std::uint8_t>(page.data(), n))) {
            return failWith("NAND read error\r\n");
        }
        if (current_.flashDelayMs > 0 && !Pause(current_.flashDelayMs)) {
            return Outcome::Aborted;
        }
        if (write) {
            // Only writes send progress, one ENQ per page.
            if (const auto end = Progress(kEnq)) {
                return *end;
            }
        }
    }
    return Emit(Printf(" %llu bytes %s: OK\r\n", static_cast<unsigned long long>(length),
                       write ? "written" : "read"))
               ? Outcome::Done
               : Outcome::Aborted;
}

// Spoils one byte when corruptWrite is set and either no file is named, so every write is hit, or
// the named file was the last fetched. The pending flag is cleared so one fetch spoils one write.
// A copy of 0x10000 bytes after a 0x6000-byte fetch spoils offset 0x3000; without filesize it
// spoils 0x8000.
std::optional<std::uint64_t> RtuSimulator::CorruptionFor(std::uint64_t length)
{
    const bool spoil = current_.corruptWrite && (current_.corruptWriteFile.empty() || corruptPending_);
    corruptPending_ = false;
    if (!spoil || length == 0) {
        return std::nullopt;
    }
    // The middle of the fetched file (a copy may run past its end), or of the write.
    std::uint64_t span = length;
    std::uint64_t fetched = 0;
    if (const EnvMap env = RunningEnv(); env.count("filesize") != 0 && ParseHex(env.at("filesize"), &fetched) &&
                                         fetched > 0 && fetched < span) {
        span = fetched;
    }
    return span / 2;
}

RtuSimulator::Outcome RtuSimulator::CmdCrc32(const std::vector<std::string>& args)
{
    auto failWith = [&](std::string_view text) { return Emit(text) ? Outcome::Failed : Outcome::Aborted; };
    std::uint64_t address = 0;
    std::uint64_t length = 0;
    std::uint64_t store = 0;
    if (args.size() < 3 || args.size() > 4 || !ParseHex(args[1], &address) || !ParseHex(args[2], &length) ||
        (args.size() == 4 && !ParseHex(args[3], &store))) {
        return failWith("Usage:\r\ncrc32 address count [addr]\r\n    - compute CRC32 checksum [save at addr]\r\n");
    }
    // The memory the board can read: RAM and the NOR flash on the bus (the NAND is reached
    // through "nand read" into RAM).
    const bool inRam = BoardRam::Contains(address, length);
    // A zero length skips the range check and reads nothing, giving CRC 0.
    if (length > 0 && !inRam && !InNor(address, length)) {
        return failWith("Error: range outside RAM and flash\r\n");
    }
    std::uint32_t crc = 0;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
        const std::span<std::uint8_t> piece(chunk.data(), n);
        if (!ReadMemory(static_cast<std::uint32_t>(address + done), piece)) {
            return failWith("Error: read failed\r\n");
        }
        crc = Crc32Update(crc, piece.data(), piece.size());
        done += n;
    }
    if (args.size() == 4) {
        // Stored low byte first: 0x11223344 becomes 44 33 22 11.
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                       static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
        if (!BoardRam::Contains(store, sizeof bytes) || !ram_.Write(static_cast<std::uint32_t>(store), bytes)) {
            return failWith("Error: store address not in RAM\r\n");
        }
    }
    // U-Boot 2010.06's line: the first and last address, then the sum, 8 hex digits each.
    return Emit(Printf("CRC32 for %08llx ... %08llx ==> %08x\r\n", static_cast<unsigned long long>(address),
                       static_cast<unsigned long long>((address + length - 1) & 0xFFFFFFFFULL), static_cast<unsigned>(crc)))
               ? Outcome::Done
               : Outcome::Aborted;
}

}  // namespace rtusim
