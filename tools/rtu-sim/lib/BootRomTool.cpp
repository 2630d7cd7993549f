#include "BootRomTool.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "FlashFile.h"

namespace rtusim {

// Help text for the boot-ROM options and for the applets and flash-cmp tools. As the code below
// does, it says that every boot-ROM option also implies --boot-rom.
const char* const kBootRomHelp =
    "  Boot ROM：\n"
    "      --boot-rom         NAND 偏移 0 没有有效引导头的空板上电后停在 Boot ROM（不加时模拟板总是启动 U-Boot）；\n"
    "                         下面的 Boot ROM 选项都含有 --boot-rom\n"
    "      --rom-link uart|usb  Boot ROM 的链路：调试串口 uart（XMODEM-CRC，默认）或 USB（裸数据）；\n"
    "                         usb 时请用 --link 给一个以 ttyACM 开头的链接名，下载站据此按 USB 方式通信\n"
    "      --pace             调试串口按真实 115200 波特率的速度收发（每字节 10 位）\n"
    "      --fault rom-chip-id=HEX | rom-silent | rom-fail=STEP[@N] | rom-write-zero |\n"
    "              rom-vanish=N | rom-vanish=STEP+N | rom-nak=N | rom-can=N\n"
    "                         芯片 ID、不应答、第 N 次 STEP（lowlevel extram nandinit erase write）状态非 0、\n"
    "                         写入报告 0 字节、收到 N 字节后 / STEP 之后第 N 次读字后链路消失、\n"
    "                         前 N 个 XMODEM 块各拒收一次、第 N 块回 CAN\n"
    "  rtu-sim applets DIR [--size N]\n"
    "      在 DIR/tcl_lib/at91sam9x25-ek/ 写模拟板用的替身 applet（只能在模拟板上运行；真板用工厂自己的 applet）。\n"
    "  rtu-sim flash-cmp --state DIR --nand-header FILE\n"
    "      检查 NAND 偏移 0 的引导头（52 个相同的 PMECC 参数字）并把 0xD0 起的内容与文件比较。\n";

// Looks only at args[i]. It returns 1 when it took the option, after moving i onto any value it
// consumed so the caller's loop steps past it. It returns -1 with error set when the value is bad.
// It returns 0, leaving i and error alone, when the argument is not a boot-ROM option.
int TakeBootRomOption(const std::vector<std::string>& args, std::size_t& i, BootRomOptions* options,
                      std::string* error)
{
    const std::string& a = args[i];
    if (a == "--boot-rom") {
        options->enabled = true;
        return 1;
    }
    if (a == "--pace") {
        options->enabled = true;
        options->paced = true;
        return 1;
    }
    if (a == "--rom-link") {
        // The value must be present and exactly "uart" or "usb". A missing value at the end of
        // args is an error too.
        if (i + 1 >= args.size() || (args[i + 1] != "uart" && args[i + 1] != "usb")) {
            *error = "--rom-link 需要 uart 或 usb";
            return -1;
        }
        options->link = args[++i] == "usb" ? BootRomOptions::Link::Usb : BootRomOptions::Link::Uart;
        options->enabled = true;
        return 1;
    }
    // Only --fault values that start with "rom-" are claimed. Other faults fall through to return
    // 0, so another parser can take --fault and its value.
    if (a == "--fault" && i + 1 < args.size() && args[i + 1].rfind("rom-", 0) == 0) {
        if (!ParseRomFault(args[i + 1], &options->faults, error)) {
            return -1;
        }
        options->enabled = true;
        ++i;
        return 1;
    }
    return 0;
}

int RunAppletsTool(const std::vector<std::string>& args)
{
    std::filesystem::path dir;
    std::size_t size = 0;
    // Without --size, size stays 0 and WriteStandInApplets pads to its minimum. A trailing --size
    // with no value falls through and is treated as the directory or as an unknown argument.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--size" && i + 1 < args.size()) {
            const std::string& text = args[++i];
            char* end = nullptr;
            // Base 0 accepts decimal, 0x hex or leading-0 octal. The whole text must parse, and 64
            // << 20 = 67108864 bytes is the largest size allowed.
            const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
            if (end == text.c_str() || *end != '\0' || v > (64ULL << 20)) {
                std::cerr << "rtu-sim：--size 需要不超过 64 MiB 的字节数\n";
                return 2;
            }
            size = static_cast<std::size_t>(v);
        } else if (dir.empty()) {
            dir = args[i];
        } else {
            std::cerr << "rtu-sim：不认识的参数 \"" << args[i] << "\"\n请运行 rtu-sim --help 查看用法\n";
            return 2;
        }
    }
    if (dir.empty()) {
        std::cerr << "rtu-sim：applets 需要目录 DIR\n请运行 rtu-sim --help 查看用法\n";
        return 2;
    }
    std::string error;
    if (!WriteStandInApplets(dir, size, &error)) {
        std::cerr << "rtu-sim：" << error << "\n";
        return 1;
    }
    // On success, the folder the applets went into is printed on stdout.
    std::cout << (dir / "tcl_lib" / "at91sam9x25-ek").string() << "\n";
    return 0;
}

// Exit codes: 0 when the header is valid and the bytes match, 1 when the header is invalid or a
// byte differs, 2 when the files cannot be read.
int CheckNandHeader(const std::filesystem::path& stateDir, std::uint64_t nandSize, const std::string& file)
{
    FlashFile nand(stateDir / "nand.bin", nandSize);
    std::string error;
    if (!nand.Open(true, &error)) {
        std::cerr << "rtu-sim：" << error << "\n";
        return 2;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "rtu-sim：无法打开文件 " << file << "\n";
        return 2;
    }
    const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is compared from offset kBootHeaderSize (208, 0xD0), so it must fit after the
    // header. For example, a 1000-byte file needs a NAND of at least 1208 bytes.
    if (BootRom::kBootHeaderSize + expected.size() > nandSize) {
        std::cerr << "rtu-sim：文件比 NAND 还大\n";
        return 2;
    }
    std::uint32_t word = 0;
    std::string why;
    if (!BootRom::CheckBootHeader(nand, &word, &why)) {
        std::printf("引导头无效：%s\n", why.c_str());
        return 1;
    }
    std::vector<std::uint8_t> got(expected.size());
    if (!nand.Read(BootRom::kBootHeaderSize, got)) {
        std::cerr << "rtu-sim：读闪存文件失败\n";
        return 2;
    }
    // Stops at the first differing byte and reports its NAND offset as 208 + i.
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != expected[i]) {
            std::printf("引导头有效（0x%08X ×52），但 0x%zx 处闪存为 0x%02x，文件为 0x%02x\n",
                        static_cast<unsigned>(word), BootRom::kBootHeaderSize + i, got[i], expected[i]);
            return 1;
        }
    }
    std::printf("引导头有效（0x%08X ×52），其后 %zu 字节与文件相同\n", static_cast<unsigned>(word), got.size());
    return 0;
}

}  // namespace rtusim
