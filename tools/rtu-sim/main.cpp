// rtu-sim: a simulated RTU board on a pseudo-terminal, and small tools to look into the
// flash and environment it keeps in its state folder.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "BoardEnv.h"
#include "BootRomTool.h"
#include "Crc32.h"
#include "FlashFile.h"
#include "RtuSimulator.h"

using rtusim::RtuSimulator;

namespace {

// The help text, in Chinese, that --help prints before the boot ROM's own help. It lists the
// options the board and RunTool take, the fault forms ParseFault reads and the state folder's
// files.
constexpr const char* kHelp =
    "用法：\n"
    "  rtu-sim --state DIR [--tftp-port N] [--tftp-host ADDR] [--tftp-timeout MS] [--tftp-retries N]\n"
    "          [--banner-at-start] [--link PATH] [--fault F]...\n"
    "      在伪终端上模拟一块 RTU 板（U-Boot 命令握手、TFTP 取文件、NOR/NAND 闪存、环境变量）。\n"
    "      在标准输出打印伪终端从端路径（如 /dev/pts/5），下载站把它当串口打开。\n"
    "      --link PATH 另建一个指向从端的符号链接。SIGUSR1 = 重新上电；SIGINT/SIGTERM = 退出。\n"
    "      板子在上电后收到第一个字节时打印含 \"U-Boot\" 的启动信息（--banner-at-start：上电即打印）。\n"
    "      TFTP 请求发往环境变量 serverip（或 --tftp-host），端口默认 69；只允许本机地址。\n"
    "      每个应答等 --tftp-timeout 毫秒（默认 5000），超时重发 --tftp-retries 次（默认 3）后回 CAN。\n"
    "      板上命令：setenv saveenv printenv tftp erase cp.b nand(erase/write/read) crc32 reset version help。\n"
    "  故障 F（可重复）：\n"
    "      no-banner          板子不启动 U-Boot：没有 \"U-Boot\"，不接受命令\n"
    "      no-syn             不回应 SOH\n"
    "      stray-text         每次发 SYN 前先打印一行杂散文字并停顿 150 ms\n"
    "      slow-flash=MS      每 4096 字节 cp.b、每个 NAND 页、每个擦除扇区再等 MS 毫秒\n"
    "      can=PREFIX[@N]     以 PREFIX 开头的命令回 CAN（在第 N 个进度字节后）\n"
    "      hang=PREFIX        以 PREFIX 开头的命令永不结束\n"
    "      silent=PREFIX[@N]  以 PREFIX 开头的命令在第 N 个进度字节后沉默\n"
    "      no-cmd=NAME        U-Boot 没有命令 NAME（回答 Unknown command 'NAME' 并回 CAN），例如 no-cmd=crc32\n"
    "      corrupt-write[=FILE]  取回 FILE 后的下一次写闪存（cp.b 到 NOR、nand write）有一个字节写错；不带 FILE 时每次都写错\n"
    "  rtu-sim flash-sum --state DIR (--nor ADDR | --nand OFFSET) LEN\n"
    "      打印闪存区域的 CRC-32（与 U-Boot crc32、zlib 相同）。NOR 地址可写总线地址 0x10000000 起，或偏移。\n"
    "  rtu-sim flash-cmp --state DIR (--nor ADDR | --nand OFFSET) FILE\n"
    "      把从该地址起、文件长度的闪存区域与文件比较；相同退出码 0，不同 1，出错 2。\n"
    "  rtu-sim env --state DIR\n"
    "      打印已保存（saveenv）的环境变量。\n"
    "状态目录：nor.bin（NOR，偏移 0 = 0x10000000）、nand.bin（NAND）、env.txt；文件末尾之后的字节视为 0xFF。\n";

// Prints the reason and a hint to stderr and returns 2, the exit code also used for the tools'
// errors.
int Usage(const std::string& why)
{
    std::cerr << "rtu-sim：" << why << "\n请运行 rtu-sim --help 查看用法\n";
    return 2;
}

// Base 0 lets strtoull take decimal, 0x-prefixed hex or 0-prefixed octal: "0x2000" gives 8192 and
// "010" gives 8. Overflow, trailing text and a leading '-' are refused.
bool ParseNumber(const std::string& text, std::uint64_t* value)
{
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-') {
        return false;
    }
    *value = v;
    return true;
}

// Both flash chips are addressed by offset from their start; a NOR bus address is turned into an
// offset while parsing.
struct Region {
    bool nand = false;
    std::uint64_t offset = 0;  // in the chip
};

// The inspection tools: "flash-sum", "flash-cmp", "env".
int RunTool(const std::string& tool, const std::vector<std::string>& args)
{
    // Options may come in any order, and the last --nor or --nand wins. Anything not recognised
    // lands in rest, which must end up holding exactly the LEN or FILE argument.
    std::filesystem::path state;
    bool haveRegion = false;
    bool nandHeader = false;
    Region region;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--nand-header" && tool == "flash-cmp") {
            nandHeader = true;
        } else if (a == "--state" && i + 1 < args.size()) {
            state = args[++i];
        } else if ((a == "--nor" || a == "--nand") && i + 1 < args.size()) {
            std::uint64_t v = 0;
            if (!ParseNumber(args[++i], &v)) {
                return Usage("地址 \"" + args[i] + "\" 不是数字");
            }
            region.nand = a == "--nand";
            // A NOR value at or above kNorBase is taken as a bus address, so kNorBase + 0x2000
            // becomes offset 0x2000; a smaller value is already an offset.
            if (!region.nand && v >= RtuSimulator::kNorBase) {
                v -= RtuSimulator::kNorBase;
            }
            region.offset = v;
            haveRegion = true;
        } else {
            rest.push_back(a);
        }
    }
    if (state.empty()) {
        return Usage("缺少 --state DIR");
    }
    // The env tool needs only the state folder. It exits 1 when no saved environment can be
    // loaded.
    if (tool == "env") {
        rtusim::EnvMap env;
        if (!rtusim::BoardEnv::Load(RtuSimulator::EnvFile(state), &env)) {
            std::cerr << "rtu-sim：" << state.string() << " 中没有保存的环境变量（尚未 saveenv）\n";
            return 1;
        }
        std::cout << rtusim::BoardEnv::Format(env);
        return 0;
    }
    // --nand-header with a file and no region checks the NAND boot header instead of comparing
    // bytes. With a region given, it is ignored and the plain compare runs.
    if (nandHeader && !haveRegion && rest.size() == 1) {
        return rtusim::CheckNandHeader(state, RtuSimulator::kNandSize, rest[0]);
    }
    if (!haveRegion || rest.size() != 1) {
        return Usage(tool + " 需要 --nor ADDR 或 --nand OFFSET，以及 " + (tool == "flash-sum" ? "LEN" : "FILE"));
    }
    rtusim::FlashFile flash(region.nand ? RtuSimulator::NandFile(state) : RtuSimulator::NorFile(state),
                            region.nand ? RtuSimulator::kNandSize : RtuSimulator::kNorSize);
    std::string error;
    // Opened with true before any read; an open failure exits 2, like other I/O errors.
    if (!flash.Open(true, &error)) {
        std::cerr << "rtu-sim：" << error << "\n";
        return 2;
    }
    std::vector<std::uint8_t> expected;
    std::uint64_t length = 0;
    if (tool == "flash-sum") {
        if (!ParseNumber(rest[0], &length)) {
            return Usage("长度 \"" + rest[0] + "\" 不是数字");
        }
    } else {
        std::ifstream in(rest[0], std::ios::binary);
        if (!in) {
            std::cerr << "rtu-sim：无法打开文件 " << rest[0] << "\n";
            return 2;
        }
        expected.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        length = expected.size();
    }
    // Checked in two steps so offset plus length can't overflow. For a 0x1000-byte chip, offset
    // 0xF00 and length 0x200 fail because only 0x100 bytes remain.
    if (region.offset > flash.Size() || length > flash.Size() - region.offset) {
        std::cerr << "rtu-sim：区域超出闪存范围（大小 0x" << std::hex << flash.Size() << std::dec << "）\n";
        return 2;
    }
    // The region is read in 1 MiB pieces, so the whole chip is never held in memory.
    std::vector<std::uint8_t> chunk(1024 * 1024);
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
        if (!flash.Read(region.offset + done, std::span<std::uint8_t>(chunk.data(), n))) {
            std::cerr << "rtu-sim：读闪存文件失败\n";
            return 2;
        }
        // The compare stops at the first differing byte and exits 1. For NOR the address shown is
        // the bus address again.
        if (tool == "flash-cmp") {
            for (std::size_t i = 0; i < n; ++i) {
                if (chunk[i] != expected[done + i]) {
                    const std::uint64_t at = region.offset + done + i + (region.nand ? 0 : RtuSimulator::kNorBase);
                    std::printf("不同：0x%llx 处闪存为 0x%02x，文件为 0x%02x\n", static_cast<unsigned long long>(at),
                                chunk[i], expected[done + i]);
                    return 1;
                }
            }
        }
        // The CRC starts at 0 and is fed piece by piece. A zero length reads nothing, so flash-sum
        // prints 00000000 and flash-cmp reports 0 equal bytes.
        crc = rtusim::Crc32Update(crc, chunk.data(), n);
        done += n;
    }
    if (tool == "flash-cmp") {
        std::printf("相同：%llu 字节\n", static_cast<unsigned long long>(length));
    } else {
        std::printf("%08x\n", crc);
    }
    return 0;
}

// A regular file or folder at link is never replaced. The new link is made under a temporary name
// and renamed over link, so an old symlink there is swapped in one step.
bool MakeLink(const std::filesystem::path& link, const std::string& target, std::string* error)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(link, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_symlink(status)) {
        *error = link.string() + " 已存在且不是符号链接，请换一个路径";
        return false;
    }
    const std::filesystem::path temp = link.string() + ".rtu-sim-tmp";
    // A temporary left from an earlier run would make create_symlink fail, so it is removed first.
    std::filesystem::remove(temp, ec);
    std::filesystem::create_symlink(target, temp, ec);
    if (!ec) {
        std::filesystem::rename(temp, link, ec);
    }
    if (ec) {
        *error = "无法创建符号链接 " + link.string() + "：" + ec.message();
        return false;
    }
    return true;
}

// The link is removed only while it still points at this run's slave, so a link another run has
// since taken over is left alone.
void RemoveLink(const std::filesystem::path& link, const std::string& target)
{
    std::error_code ec;
    if (std::filesystem::is_symlink(link, ec) && std::filesystem::read_symlink(link, ec) == target) {
        std::filesystem::remove(link, ec);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Subcommands are recognised only as the first argument; anything else starts the simulated
    // board.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kHelp << rtusim::kBootRomHelp;
        return 0;
    }
    if (!args.empty() && args[0] == "applets") {
        return rtusim::RunAppletsTool(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (!args.empty() && (args[0] == "flash-sum" || args[0] == "flash-cmp" || args[0] == "env")) {
        return RunTool(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    }

    rtusim::SimOptions options;
    std::filesystem::path link;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option missing its value fails the named tests below and ends as an unrecognised
        // argument.
        const bool hasValue = i + 1 < args.size();
        std::uint64_t v = 0;
        std::string romError;
        // Boot ROM options are offered to TakeBootRomOption first: a negative result is a usage
        // error, and a positive one means it took the argument.
        const int romOption = rtusim::TakeBootRomOption(args, i, &options.bootRom, &romError);
        if (romOption < 0) {
            return Usage(romError);
        }
        if (romOption > 0) {
            continue;
        }
        if (a == "--state" && hasValue) {
            options.stateDir = args[++i];
        } else if (a == "--tftp-port" && hasValue) {
            // Ports 1 to 65535, timeouts 1 to 600000 ms, retries 0 to 100; 0 retries means a
            // single wait with no resend.
            if (!ParseNumber(args[++i], &v) || v == 0 || v > 65535) {
                return Usage("--tftp-port 需要 1 到 65535 的端口号");
            }
            options.tftpPort = static_cast<std::uint16_t>(v);
        } else if (a == "--tftp-host" && hasValue) {
            options.tftpHost = args[++i];
        } else if (a == "--tftp-timeout" && hasValue) {
            if (!ParseNumber(args[++i], &v) || v == 0 || v > 600000) {
                return Usage("--tftp-timeout 需要毫秒数");
            }
            options.tftpTimeoutMs = static_cast<unsigned>(v);
        } else if (a == "--tftp-retries" && hasValue) {
            if (!ParseNumber(args[++i], &v) || v > 100) {
                return Usage("--tftp-retries 需要 0 到 100 的次数");
            }
            options.tftpRetries = static_cast<unsigned>(v);
        } else if (a == "--banner-at-start") {
            options.bannerAtPowerOn = true;
        } else if (a == "--link" && hasValue) {
            link = args[++i];
        } else if (a == "--fault" && hasValue) {
            std::string error;
            if (!rtusim::ParseFault(args[++i], &options.faults, &error)) {
                return Usage(error);
            }
        } else {
            return Usage("不认识的参数 \"" + a + "\"");
        }
    }
    if (options.stateDir.empty()) {
        return Usage("缺少 --state DIR");
    }

    // The signals are taken by sigwait below; the board's thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    // Blocking these before the board starts means its threads inherit the mask, so the signals
    // reach only the sigwait loop below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Ignoring SIGPIPE turns a write to a closed peer into an error return instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    RtuSimulator board(options);
    std::string error;
    if (!board.Start(&error)) {
        std::cerr << "rtu-sim：" << error << "\n";
        return 1;
    }
    const std::string slave = board.SlavePath();
    if (!link.empty() && !MakeLink(link, slave, &error)) {
        std::cerr << "rtu-sim：" << error << "\n";
        board.Stop();
        return 1;
    }
    // The slave path alone goes to stdout, flushed by endl so a parent reading the pipe gets it at
    // once; status text goes to stderr.
    std::cout << slave << std::endl;
    std::cerr << "rtu-sim：模拟板已上电，串口 " << slave << "，状态目录 " << options.stateDir.string() << "，TFTP 端口 "
              << options.tftpPort << "（pid " << ::getpid() << "，kill -USR1 重新上电）\n";
    if (board.InBootRom()) {
        const bool usb = options.bootRom.link == rtusim::BootRomOptions::Link::Usb;
        std::cerr << "rtu-sim：NAND 偏移 0 没有有效的引导头，板子在 Boot ROM 中等待（" << (usb ? "USB" : "调试串口")
                  << (options.bootRom.paced && !usb ? "，115200 波特率" : "") << "）\n";
        // rfind with position 0 tests whether the link's file name starts with ttyACM.
        if (usb && (link.empty() || link.filename().string().rfind("ttyACM", 0) != 0)) {
            std::cerr << "rtu-sim：USB 方式请用 --link 给一个以 ttyACM 开头的链接名，下载站据此按 USB 方式通信\n";
        }
    }

    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) {
            continue;
        }
        // SIGUSR1 power-cycles the board and waits again; SIGINT, SIGTERM and SIGHUP end the loop,
        // stop the board and remove the link.
        if (sig == SIGUSR1) {
            std::cerr << "rtu-sim：重新上电\n";
            board.PowerCycle();
            continue;
        }
        break;
    }
    board.Stop();
    if (!link.empty()) {
        RemoveLink(link, slave);
    }
    return 0;
}
