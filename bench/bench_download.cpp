// Where the time of a whole download goes. The default download (flashboot.bin 20 KiB,
// u-boot.bin 300 KiB, zImage 2.3 MiB, target.img 12 MiB) runs with the station's real pacing
// against the simulated board; a relay between the two timestamps every byte on the serial
// line. Each stretch of the job's time is then either the board's (the TFTP fetches, the
// other commands' flash work) or the station's: the pauses the console dialogue prescribes
// (it looks at the line every 100 ms, and waits 1000 ms after the banner) or, for whatever
// is left, the station's own overhead.
//
// The peer, in the same run: a bare driver that speaks the same dialogue with the same
// pacing straight on the terminal (no job thread, no message sink, no stop machinery), the
// same commands in the same order, against a fresh board fetching from the same TFTP
// server. Its total is the floor the prescribed pacing and the board allow; the station's
// total minus the peer's is what the station adds.
//
// The peer sends the very command lines the station sent in the same run (taken from the
// relay's record), so the two always run the same download. Each row is one run; the summary
// gives the medians over the runs.
//
//   bench_download [--runs N] [--trace]   (default 5 runs; --trace: every turn on stderr)
#include "config/Config.h"
#include "config/IniFile.h"
#include "station/Station.h"
#include "tftp/PlanFiles.h"
#include "tftp/TftpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

class CFd {
public:
    explicit CFd(int fd = -1) : fd_(fd) {}
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    ~CFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Get() const { return fd_; }

private:
    int fd_;
};

bool MakeRaw(int fd)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return false;
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

struct Event {
    Clock::time_point t;
    bool fromStation;
    std::string bytes;
};

// Sits on the serial line between the station and the board and records every byte.
class CRelay {
public:
    bool Open(const std::string& boardPort)
    {
        station_ = std::make_unique<CFd>(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        char name[128] = {};
        if (station_->Get() < 0 || ::grantpt(station_->Get()) != 0 || ::unlockpt(station_->Get()) != 0 ||
            ::ptsname_r(station_->Get(), name, sizeof name) != 0 || !MakeRaw(station_->Get()))
            return false;
        stationPort_ = name;
        board_ = std::make_unique<CFd>(::open(boardPort.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (board_->Get() < 0 || !MakeRaw(board_->Get()))
            return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    ~CRelay()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    const std::string& StationPort() const { return stationPort_; }
    std::vector<Event> Events()
    {
        std::lock_guard guard(lock_);
        return events_;
    }

private:
    static void WriteAll(int fd, const char* data, std::size_t size)
    {
        for (int tries = 0; size > 0 && tries < 10000; ++tries) {
            const ssize_t n = ::write(fd, data, size);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
            } else {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 5);
            }
        }
    }
    void Run()
    {
        pollfd fds[2] = {{station_->Get(), POLLIN, 0}, {board_->Get(), POLLIN, 0}};
        char buffer[65536];
        while (!stop_.load()) {
            if (::poll(fds, 2, 5) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & POLLIN) == 0)
                    continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0)
                    continue;
                const auto now = Clock::now();
                WriteAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n));
                std::lock_guard guard(lock_);
                events_.push_back({now, i == 0, std::string(buffer, static_cast<std::size_t>(n))});
            }
        }
    }

    std::unique_ptr<CFd> station_, board_;
    std::string stationPort_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Event> events_;
};

struct Split {
    double total = 0, pacing = 0, tftp = 0, board = 0, overhead = 0;
    int commands = 0;
};

// Walks the line's timeline turn by turn (see the top of this file). The station reads the
// line only at its polls, at most 1024 bytes a time (512 while it waits for the banner), so a
// reply is seen at the first poll whose read reaches it: the time up to that poll is pacing.
Split Analyse(const std::vector<Event>& events, Clock::time_point start, Clock::time_point end,
              const XModemTiming& timing, bool trace)
{
    enum class Phase { None, Banner, AfterBanner1, AfterBanner2, Request, Command };
    constexpr std::size_t kReadSize = 1024;
    const auto poll = std::chrono::milliseconds(timing.commandPollMs);

    // What the board had sent by each moment.
    std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;
    std::size_t sent = 0;
    for (const auto& ev : events) {
        if (!ev.fromStation) {
            sent += ev.bytes.size();
            arrivals.emplace_back(ev.t, sent);
        }
    }
    auto arrivedBy = [&](Clock::time_point t) -> std::size_t {
        auto it = std::upper_bound(arrivals.begin(), arrivals.end(), t,
                                   [](Clock::time_point v, const auto& a) { return v < a.first; });
        return it == arrivals.begin() ? 0 : std::prev(it)->second;
    };

    Split s;
    s.total = Ms(end - start);
    bool stationTurn = true;
    Clock::time_point turnStart = start, seenAt = start, pollBase = start;
    Phase phase = Phase::None;
    std::string line, lastLine, bannerText;
    std::size_t boardIndex = 0; // board bytes before the current event
    std::size_t consumed = 0;   // board bytes the station has read

    auto closeStationTurn = [&](Clock::time_point t) {
        const double d = Ms(t - turnStart);
        const double p = std::clamp(Ms(seenAt - turnStart), 0.0, d);
        s.pacing += p;
        s.overhead += d - p;
        if (trace)
            std::fprintf(stderr, "  station %8.1f ms, of it pacing %8.1f\n", d, p);
        turnStart = t;
    };
    auto closeBoardTurn = [&](Clock::time_point t) {
        const double d = Ms(t - turnStart);
        const bool command = phase == Phase::Command;
        (command && lastLine.rfind("tftp", 0) == 0 ? s.tftp : s.board) += d;
        if (trace)
            std::fprintf(stderr, "  board   %8.1f ms  %s%s", d, command ? "" : "(request) ",
                         command ? lastLine.c_str() : "\n");
        turnStart = t;
    };
    // The poll at which the station's reads, from pollBase on, reach board byte index.
    auto pollThatReads = [&](std::size_t index) {
        Clock::time_point t = pollBase;
        for (int k = 0; k < 1000000; ++k) {
            t += poll;
            const std::size_t available = arrivedBy(t) - std::min(consumed, arrivedBy(t));
            consumed += std::min(kReadSize, available);
            if (consumed > index)
                return t;
        }
        return t;
    };

    for (const auto& ev : events) {
        const std::size_t before = boardIndex;
        if (!ev.fromStation)
            boardIndex += ev.bytes.size();
        if (ev.t < start || ev.t > end)
            continue;
        if (ev.fromStation) {
            if (stationTurn)
                closeStationTurn(ev.t);
            for (char c : ev.bytes) {
                if (c == 'Y' && (phase == Phase::None || phase == Phase::Banner)) {
                    if (phase == Phase::None) {
                        phase = Phase::Banner;
                        stationTurn = false;
                        turnStart = ev.t;
                    }
                } else if (c == 0x01) {
                    // The command starts with a read that throws away what the board printed.
                    consumed += std::min(kReadSize, arrivedBy(ev.t) - std::min(consumed, arrivedBy(ev.t)));
                    phase = Phase::Request;
                    pollBase = ev.t;
                    stationTurn = false;
                    turnStart = ev.t;
                } else if (c == '\r' && phase == Phase::AfterBanner1) {
                    phase = Phase::AfterBanner2;
                    seenAt = ev.t + std::chrono::milliseconds(timing.afterBannerMs);
                } else if (c == '\r' && phase == Phase::AfterBanner2) {
                    phase = Phase::None;
                    seenAt = ev.t;
                } else if (phase == Phase::Request) {
                    line += c;
                    if (c == '\n') {
                        lastLine = line;
                        line.clear();
                        ++s.commands;
                        phase = Phase::Command;
                        pollBase = ev.t;
                        stationTurn = false;
                        turnStart = ev.t;
                    }
                }
            }
        } else if (!stationTurn) {
            if (phase == Phase::Banner) {
                bannerText += ev.bytes;
                if (bannerText.find("U-Boot") != std::string::npos) {
                    closeBoardTurn(ev.t);
                    consumed = boardIndex;
                    phase = Phase::AfterBanner1;
                    seenAt = ev.t + std::chrono::milliseconds(timing.bannerPollMs);
                    stationTurn = true;
                }
            } else if (phase == Phase::Request || phase == Phase::Command) {
                const std::size_t at = ev.bytes.find_first_of(phase == Phase::Request ? "\x16" : "\x16\x18");
                if (at != std::string::npos) {
                    closeBoardTurn(ev.t);
                    seenAt = pollThatReads(before + at);
                    stationTurn = true;
                }
            }
        }
    }
    if (stationTurn)
        closeStationTurn(end);
    else
        closeBoardTurn(end);
    return s;
}

// The simulated board as its own process (so that the station's CPU time is its own),
// ended by its pid.
class CBoardProcess {
public:
    bool Start(const std::string& program, const std::string& stateDir, unsigned short tftpPort)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string port = std::to_string(tftpPort);
        std::vector<std::string> args{program, "--state", stateDir, "--tftp-port", port};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        CFd reader(out[0]);
        if (spawned != 0) {
            pid_ = -1;
            return false;
        }
        // Its first line names the pseudo-terminal's slave end.
        pollfd p{reader.Get(), POLLIN, 0};
        for (int i = 0; i < 100 && slave_.find('\n') == std::string::npos; ++i) {
            if (::poll(&p, 1, 50) > 0) {
                char c[256];
                const ssize_t n = ::read(reader.Get(), c, sizeof c);
                if (n <= 0)
                    break;
                slave_.append(c, static_cast<std::size_t>(n));
            }
        }
        if (slave_.find('\n') == std::string::npos)
            return false;
        slave_.resize(slave_.find('\n'));
        return true;
    }
    ~CBoardProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    const std::string& SlavePath() const { return slave_; }

private:
    pid_t pid_ = -1;
    std::string slave_;
};

double CpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

class CQuietConsole : public IConsoleControl {
public:
    void AppendAtEnd(const std::string& text) override
    {
        std::lock_guard guard(lock_);
        text_ += text;
    }
    std::string Text()
    {
        std::lock_guard guard(lock_);
        return text_;
    }

private:
    std::mutex lock_;
    std::string text_;
};

// The peer: the dialogue with the board as plainly as it can be written, with the station's
// pacing (a pause before every read, 1 ms between banner polls, 1000 ms after the banner).
class CBareDialogue {
public:
    CBareDialogue(const std::string& port, const XModemTiming& timing)
        : fd_(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)), timing_(timing)
    {
        if (fd_.Get() >= 0)
            MakeRaw(fd_.Get());
    }
    bool Valid() const { return fd_.Get() >= 0; }

    bool WaitBanner()
    {
        std::string seen;
        const auto bannerDeadline = Clock::now() + std::chrono::milliseconds(timing_.bannerWaitMs);
        while (Clock::now() < bannerDeadline) {
            Write("YYYYYYYY");
            seen += Read(512);
            if (seen.find("U-Boot") != std::string::npos) {
                Write("\r");
                Pause(timing_.afterBannerMs);
                Write("\r");
                return true;
            }
            Pause(timing_.bannerPollMs);
        }
        return false;
    }

    // true when the board answered SYN at the end.
    bool Command(const std::string& line)
    {
        Read(1024);
        Write("\x01");
        bool ready = false;
        const auto requestDeadline = Clock::now() + std::chrono::milliseconds(timing_.requestWaitMs);
        while (Clock::now() < requestDeadline && !ready) {
            Pause(timing_.commandPollMs);
            ready = Read(1024).find('\x16') != std::string::npos;
        }
        if (!ready)
            return false;
        Write(line);
        auto idleDeadline = Clock::now() + std::chrono::milliseconds(timing_.commandIdleMs);
        while (Clock::now() < idleDeadline) {
            Pause(timing_.commandPollMs);
            const std::string in = Read(1024);
            const std::size_t end = in.find_first_of("\x16\x18");
            if (end != std::string::npos)
                return in[end] == '\x16';
            if (in.find_first_of("\x05\x06") != std::string::npos)
                idleDeadline = Clock::now() + std::chrono::milliseconds(timing_.commandIdleMs);
        }
        return false;
    }

private:
    static void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    void Write(const std::string& bytes)
    {
        std::size_t done = 0;
        for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
            const ssize_t n = ::write(fd_.Get(), bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else
                Pause(1);
        }
    }
    std::string Read(std::size_t most)
    {
        char buffer[1024];
        const ssize_t n = ::read(fd_.Get(), buffer, std::min(most, sizeof buffer));
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    CFd fd_;
    XModemTiming timing_;
};

// The command lines the station sent in its run, in order, as the relay saw them: each
// follows its request byte (SOH) and ends with its line feed. The peer sends exactly these, so
// its list can never drift from the station's.
std::vector<std::string> SentCommands(const std::vector<Event>& events)
{
    std::vector<std::string> commands;
    bool inLine = false;
    std::string line;
    for (const auto& ev : events) {
        if (!ev.fromStation)
            continue;
        for (const char c : ev.bytes) {
            if (inLine) {
                line += c;
                if (c == '\n') {
                    commands.push_back(line);
                    line.clear();
                    inLine = false;
                }
            } else if (c == '\x01') {
                inLine = true;
            }
        }
    }
    return commands;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void WriteRandom(const std::string& path, std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<char> bytes(size);
    for (auto& b : bytes)
        b = static_cast<char>(random());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::string(argv[i]) == "--trace")
            trace = true;
    }

    char pattern[] = "/tmp/kelvane-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 2;
    const std::string home = pattern;
    ::setenv("KELVANE_HOME", home.c_str(), 1);
    ::setenv("KELVANE_TFTP_PORT", "0", 1);
    std::filesystem::create_directories(home + "/bin");
    WriteRandom(home + "/bin/flashboot.bin", 20 * 1024, 1);
    WriteRandom(home + "/bin/u-boot.bin", 300 * 1024, 2);
    WriteRandom(home + "/bin/zImage", 23 * 1024 * 1024 / 10, 3);
    WriteRandom(home + "/bin/target.img", 12 * 1024 * 1024, 4);

    const XModemTiming timing; // the station's own pacing
    int failures = 0;
    const std::string simulator =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools/rtu-sim/rtu-sim";
    std::printf("run who       total ms   pacing ms      %%   tftp ms      %%  board ms      %%  station ms      %%  cpu ms      %%  commands\n");
    auto row = [](int run, const char* who, const Split& s, double cpu, bool ok) {
        auto pct = [&](double v) { return 100.0 * v / s.total; };
        std::printf("%3d %-7s %10.0f %11.0f %6.1f %9.0f %6.1f %9.0f %6.1f %11.1f %6.2f %7.0f %6.2f %9d%s\n", run, who,
                    s.total, s.pacing, pct(s.pacing), s.tftp, pct(s.tftp), s.board, pct(s.board), s.overhead,
                    pct(s.overhead), cpu, pct(cpu), s.commands, ok ? "" : "  (下载失败)");
    };
    const std::string ini =
        "\r\n[Net]\r\nPCIP=127.0.0.1\r\nRTUIP=127.0.0.1\r\n[Common]\r\nselect=0\r\nplan0=bench\r\n"
        "[bench]\r\nmac0=02:4b:56:00:00:01\r\nmac1=02:4b:56:00:00:02\r\nbootargs=console=ttyS0\r\n";
    std::vector<double> stationTotals, peerTotals, differences;
    for (int run = 1; run <= runs; ++run) {
        std::vector<std::string> commands;
        {
            CQuietConsole log;
            CStation station(timing);
            station.Sink().AttachToMainWindow(nullptr, &log);
            station.Tftp().Start();
            std::filesystem::remove_all(home + "/board");
            std::filesystem::create_directories(home + "/board");
            CBoardProcess board;
            CRelay relay;
            if (!board.Start(simulator, home + "/board", station.Tftp().BoundPort()) ||
                !relay.Open(board.SlavePath())) {
                std::fprintf(stderr, "模拟板无法启动: %s\n", simulator.c_str());
                return 2;
            }
            std::ofstream(home + "/download.ini", std::ios::trunc) << "[Serial]\r\nPort=" << relay.StationPort() << ini;
            station.StartUp();
            if (station.PrepareDownload() != 1)
                return 2;
            const double cpuBefore = CpuMs();
            const auto start = Clock::now();
            station.StartDownload({});
            station.Engine().WaitJobEnd(-1);
            const auto end = Clock::now();
            const double cpu = CpuMs() - cpuBefore;
            const bool ok = station.Engine().LastJobResult() == 1;
            failures += ok ? 0 : 1;
            const auto events = relay.Events();
            const Split s = Analyse(events, start, end, timing, trace);
            stationTotals.push_back(s.total);
            commands = SentCommands(events);
            row(run, "station", s, cpu, ok);
            if (!ok)
                std::fprintf(stderr, "%s\n", log.Text().c_str());
            station.Sink().AttachToMainWindow(nullptr, nullptr);
        }
        {
            // The peer against a fresh board, its files from a TFTP server of its own.
            CMsg quiet;
            CTftpServer server(quiet);
            LoadPlan(server);
            server.Start();
            std::filesystem::remove_all(home + "/board");
            std::filesystem::create_directories(home + "/board");
            CBoardProcess board;
            CRelay relay;
            if (!board.Start(simulator, home + "/board", server.BoundPort()) || !relay.Open(board.SlavePath())) {
                std::fprintf(stderr, "模拟板无法启动: %s\n", simulator.c_str());
                return 2;
            }
            CBareDialogue bare(relay.StationPort(), timing);
            const double cpuBefore = CpuMs();
            const auto start = Clock::now();
            bool ok = bare.Valid() && bare.WaitBanner();
            for (const auto& command : commands)
                ok = ok && bare.Command(command);
            const auto end = Clock::now();
            const double cpu = CpuMs() - cpuBefore;
            failures += ok ? 0 : 1;
            const Split s = Analyse(relay.Events(), start, end, timing, trace);
            peerTotals.push_back(s.total);
            differences.push_back(stationTotals.back() - s.total);
            row(run, "peer", s, cpu, ok);
            server.Stop();
        }
    }
    const double stationMedian = Median(stationTotals);
    const double differenceMedian = Median(differences);
    std::printf("median of %d runs: station %.0f ms, peer %.0f ms, station - peer %.0f ms a download "
                "(%.2f%% of the station's total)\n",
                runs, stationMedian, Median(peerTotals), differenceMedian,
                100.0 * differenceMedian / stationMedian);
    std::printf("pacing: 对话规定的等待 (每 %d ms 查看一次串口, 启动信息后等 %d ms); tftp: 板卡取文件;\n"
                "board: 板卡擦写 flash 等; station: 其余 = 下载站自身开销 (目标 < 5%%);\n"
                "cpu: 下载期间本进程 (下载站与串口中继) 用掉的 CPU 时间;\n"
                "peer: 同样节拍、同样命令的最简对话 (无作业线程、无消息接收器), 为下载站所能达到的下限\n",
                timing.commandPollMs, timing.afterBannerMs);
    std::filesystem::remove_all(home);
    return failures == 0 ? 0 : 1;
}
