// The stages of a download job: network preparation and boot-loader images, kernel,
// file system, test image, MAC addresses and boot arguments.
#include "download/Download.h"

#include "config/Config.h"
#include "config/IniFile.h"
#include "config/MacText.h"

#include <cstdio>

namespace {

std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string Hex64(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// The board's own count of a fetch, from U-Boot's "Bytes transferred = N (hex)" line (the
// last one in the text); false when the text has none.
bool BytesTransferred(const std::string& text, std::uint64_t& count)
{
    static const std::string kLabel = "Bytes transferred = ";
    const std::size_t at = text.rfind(kLabel);
    if (at == std::string::npos)
        return false;
    std::size_t pos = at + kLabel.size();
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9')
        return false;
    count = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        if (count > (UINT64_MAX - 9) / 10)
            return false;
        count = count * 10 + static_cast<unsigned>(text[pos] - '0');
    }
    return true;
}

} // namespace

std::optional<std::string> CDownload::Compose(const std::string& prefix, const std::string& value,
                                              const char* valueName, std::size_t buffer)
{
    std::string line = prefix + value + "\n";
    if (line.size() + 1 > buffer) {
        // Never send a cut command: the board would take a wrong value without a word.
        Log(std::string("->") + valueName + " 太长(" + std::to_string(value.size()) +
            " 字节)，命令超过 " + std::to_string(buffer - 1) + " 字符，请在选项中改短\r\n");
        return std::nullopt;
    }
    return line;
}

bool CDownload::Fits(const char* file, std::uint32_t copyLength, std::uint32_t room)
{
    // The file's real size counts too: one too large for a 32-bit count has a copy length of 0.
    const std::uint64_t size = Plan().Image(file).size;
    if (copyLength <= room && size <= room)
        return true;
    // Writing it would overwrite the next image or run past the erased region. A copy length
    // rounded up past the region is named, since the size alone may fit.
    const std::string copied =
        copyLength > room && copyLength != size
            ? "，取整后要复制 " + std::to_string(copyLength) + " 字节(0x" + Hex(copyLength) + ")"
            : std::string();
    Log(std::string("->") + file + " 太大: " + std::to_string(size) + " 字节(0x" + Hex64(size) +
        ")，flash 区域只有 " + std::to_string(room) + " 字节(0x" + Hex(room) + ")" + copied +
        "，请更换镜像文件\r\n");
    return false;
}

int CDownload::Fetch(const char* key, const std::string& command)
{
    if (Send(command) < 1)
        return 0;
    const PlanImage& image = Plan().Image(key);
    std::uint64_t received = 0;
    if (BytesTransferred(console_.LastCommandOutput(), received) && received != image.size) {
        // The flash would hold a part of the image, or another file: never copy it.
        Log(std::string("->") + key + " 传输不完整: RTU 收到 " + std::to_string(received) +
            " 字节，应为 " + std::to_string(image.size) + " 字节，请重新下载\r\n");
        return 0;
    }
    return 1;
}

bool CDownload::CheckMac(const char* name, const std::string& value)
{
    MacOctets octets{};
    if (ParseMacText(value, MacColons::Single, octets) && IsAssignableMac(octets))
        return true;
    Log(std::string("->") + name + " \"" + value +
        "\" 不是可用的 MAC 地址(应为以冒号分隔的六组十六进制数，不能是组播或全零地址)，"
        "请在选项中改正\r\n");
    return false;
}

int CDownload::PrepareNetworkAndBootloader(int bootLoader)
{
    const PlanSnapshot& plan = Plan();
    const std::string& pcIp = plan.pcIp;
    std::string rtuIp = plan.rtuIp;
    if (rtuIp.empty()) {
        rtuIp = "192.168.100.128";
        CIniFile(IniPath()).WriteString("Net", "RTUIP", rtuIp);
    }

    Log("请插好NET0网线，重新上电RTU...\r\n\r\n");
    if (Stopped() || console_.WaitBootBanner() < 1) {
        Log("->TreskBoot启动失败.\r\n");
        Log("->检查NET0网线是否插好\r\n");
        return 0;
    }
    Log("->TreskBoot启动成功!\r\n");

    auto serverIp = Compose("setenv serverip ", pcIp, "PCIP", Board::kSetenvBuffer);
    if (!serverIp || Send(*serverIp) < 1) {
        Log("设置服务器地址失败\r\n");
        return 0;
    }
    auto ipAddr = Compose("setenv ipaddr ", rtuIp, "RTUIP", Board::kSetenvBuffer);
    if (!ipAddr || Send(*ipAddr) < 1) {
        Log("设置控制器地址失败\r\n");
        return 0;
    }
    if (plan.verify && CheckReadBackCommand() < 1)
        return 0;
    Log("\r\n->下载准备工作已经就绪\r\n");

    if (bootLoader != 1)
        return 1;

    // Both images are checked before the shared erase, so a refusal leaves the flash as it was.
    const std::uint32_t flashbootSize = plan.Image("flashboot.bin").CopySize();
    const std::uint32_t ubootSize = plan.Image("u-boot.bin").CopySize();
    if (!Fits("flashboot.bin", flashbootSize, Board::kFlashbootRoom) ||
        !Fits("u-boot.bin", ubootSize, Board::kUbootRoom))
        return 0;

    if (Send("erase 10000000 +0x80000\n") < 1) {
        Log("Flashboot:擦除flash失败!\r\n");
        return 0;
    }
    if (Fetch("flashboot.bin", "tftp 0x20008000 flashboot.bin\n") < 1) {
        Log("下载 Flashboot.bin 失败!\r\n");
        return 0;
    }
    console_.SetTransferSize(static_cast<int>(flashbootSize));
    if (Send("cp.b 20008000 10000000 0x" + Hex(flashbootSize) + "\n") < 1 ||
        (plan.verify && VerifyImage("flashboot.bin", flashbootSize) < 1)) {
        Log("Flashboot:写flash失败!\r\n");
        return 0;
    }
    Log("\r\n->下载Flashboot成功.\r\n");

    if (Fetch("u-boot.bin", "tftp 0x20008000 u-boot.bin\n") < 1) {
        Log("下载 u-boot.bin 失败!\r\n");
        return 0;
    }
    console_.SetTransferSize(static_cast<int>(ubootSize));
    if (Send("cp.b 20008000 10020000 0x" + Hex(ubootSize) + "\n") < 1 ||
        (plan.verify && VerifyImage("u-boot.bin", ubootSize) < 1)) {
        Log("u-boot:写flash失败!\r\n");
        return 0;
    }
    Log("\r\n->下载uboot成功.\r\n");
    return 1;
}

int CDownload::WriteImage(const ImageSteps& steps, std::uint32_t copyLength)
{
    // Fetch first, so a failed fetch leaves the flash region as it was; then erase and copy.
    if (Fetch(steps.key, steps.fetch) < 1) {
        Log(steps.fetchFailed);
        return 0;
    }
    if (Send(steps.erase) < 1) {
        Log(steps.eraseFailed);
        return 0;
    }
    console_.SetTransferSize(static_cast<int>(copyLength));
    if (Send(steps.copy + Hex(copyLength) + "\n") >= 1 &&
        (!Plan().verify || VerifyImage(steps.key, copyLength) >= 1)) {
        Log(steps.done);
        return 1;
    }
    Log(steps.copyFailed);
    return 0;
}

int CDownload::DownloadKernel()
{
    const std::uint32_t n = RoundedCopyLength(Plan().Image("zImage").CopySize());
    if (!Fits("zImage", n, Board::kKernelRoom))
        return 0;
    return WriteImage({"zImage", "tftp 0x20008000 zImage\n", "下载 zImage 失败!\r\n",
                       "erase 0x10100000 +0x250000\n", "Linux:擦除flash失败!\r\n",
                       "cp.b 20008000 10100000 0x", "\r\n->下载Linux-Kernel成功.\r\n",
                       "Linux:写flash失败!\r\n"},
                      n);
}

int CDownload::DownloadFileSystem()
{
    // The failure line names the image sysfs.img, as the factory's operators know it.
    const std::uint32_t n = Plan().Image("target.img").CopySize(); // not rounded
    if (!Fits("target.img", n, Board::kFileSystemRoom))
        return 0;
    return WriteImage({"target.img", "tftp 0x20008000 target.img\n", "下载 sysfs.img 失败!\r\n",
                       "erase 10400000 +C00000\n", "SysFs:擦除Nor Flash失败!\r\n",
                       "cp.b 20008000 10400000 0x", "\r\n->下载FileSystem成功.\r\n",
                       "SysFs:写Nor Flash失败!\r\n"},
                      n);
}

int CDownload::DownloadTest()
{
    const std::uint32_t n = RoundedCopyLength(Plan().Image("test.bin").CopySize());
    if (!Fits("test.bin", n, Board::kTestRoom))
        return 0;
    return WriteImage({"test.bin", "tftp 0x20008000 test.bin\n", "下载 测试程序 失败!\r\n",
                       "nand erase 0x80000 0x80000\n", "Linux:擦除test失败!\r\n",
                       "nand write 0x20008000 0x80000 0x", "\r\n->下载test程序成功.\r\n",
                       "Linux:写flash失败!\r\n"},
                      n);
}

int CDownload::SetMacAndBootargs()
{
    const PlanSnapshot& plan = Plan();
    const std::string& mac0 = plan.mac0;
    const std::string& mac1 = plan.mac1;
    const bool second = plan.useSecondMac == 1;
    std::string bootargs = plan.bootargs + " ethaddr0=" + mac0;
    if (second)
        bootargs += " ethaddr1=" + mac1;

    // Every address is checked before the first command: a malformed one must not reach the
    // board's environment (a ";" in it would even run a second command there).
    if (!CheckMac("mac0", mac0)) {
        Log("->设置网卡0地址失败!\r\n");
        return 0;
    }
    if (second && !CheckMac("mac1", mac1)) {
        Log("->设置网卡1地址失败!\r\n");
        return 0;
    }
    auto ethaddr = Compose("setenv ethaddr ", mac0, "mac0", Board::kSetenvBuffer);
    if (!ethaddr || Send(*ethaddr) < 1) {
        Log("->设置网卡0地址失败!\r\n");
        return 0;
    }
    if (second) {
        auto eth1addr = Compose("setenv eth1addr ", mac1, "mac1", Board::kSetenvBuffer);
        if (!eth1addr || Send(*eth1addr) < 1) {
            Log("->设置网卡1地址失败!\r\n");
            return 0;
        }
    }
    auto line = Compose("setenv bootargs ", bootargs, "bootargs", Board::kSetenvBuffer);
    if (!line || Send(*line) < 1) {
        Log("->设置系统启动参数失败!\r\n");
        return 0;
    }
    if (Send("saveenv\n") > 0) {
        Log("->保存系统启动参数成功!\r\n");
        return 1;
    }
    Log("->保存系统启动参数失败!\r\n");
    return 0;
}
