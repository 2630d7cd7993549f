/*
 * Runs the station self-check and returns one named result per item. CStationCheck::Run calls a
 * fixed series of checks, each of which appends to a CReport: station folder, download.ini,
 * selected plan, images, serial port, TFTP port, PC address, MAC register and applet folder. The
 * plan is read once with ReadPlanSnapshot and shared by the plan, image and address checks. Held
 * names what this process already holds, an open serial port or a bound TFTP port. Those are
 * reported as in use and not probed again. AllOk then tells whether any result failed.
 */
#include "doctor/StationCheck.h"

#include "Database/MacRegister.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "config/PlanSnapshot.h"
#include "download/Download.h"
#include "serial/Serial.h"
#include "station/StartCause.h"
#include "tftp/TftpServer.h"
#include "config/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The list being made.
class CReport {
public:
    // Results are kept in call order, so the report lists items in the order Run checks them. Ok
    // carries an optional note, and Fail carries the problem text.
    void Ok(const std::string& what, const std::string& note = {}) { results_.push_back({what, true, note}); }
    void Fail(const std::string& what, const std::string& problem) { results_.push_back({what, false, problem}); }
    // The results are moved out, so Take is meant to be called once, at the end of Run.
    std::vector<StationCheckResult> Take() { return std::move(results_); }

private:
    std::vector<StationCheckResult> results_;
};

// Keeps the register's own message for the report instead of showing a box.
class CKeptMessage : public INotifier {
public:
    // Only the last message is kept, because each new one overwrites the text before it.
    void MessageBox(const std::string& text) override { text_ = text; }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

bool IsDirectory(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as a directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void CheckStationFolder(CReport& report, const std::string& home)
{
    // For a directory, X_OK means search permission. All three rights are needed before the folder
    // is reported ok.
    if (!IsDirectory(home))
        report.Fail("站点目录", home + " 不存在，请创建它或把 KELVANE_HOME 设为站点目录");
    else if (::access(home.c_str(), R_OK | W_OK | X_OK) != 0)
        report.Fail("站点目录", home + " 不可读写 (" + std::strerror(errno) +
                                    ")，请用 chown/chmod 给当前用户读写权限");
    else
        report.Ok("站点目录", home);
}

// Returns whether the file can at least be read. A missing, non-regular or unreadable file gives
// false. A read-only file is reported as a failure but still gives true, because reading works.
bool CheckIniFile(CReport& report, const std::string& ini)
{
    struct stat st {};
    if (::stat(ini.c_str(), &st) != 0) {
        report.Fail("download.ini", ini + " 不存在，请在站点目录中建立它 ([Serial] Port、[Net] PCIP/RTUIP、方案)");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        report.Fail("download.ini", ini + " 不是普通文件，请换成 download.ini 文件");
        return false;
    }
    if (::access(ini.c_str(), R_OK) != 0) {
        report.Fail("download.ini", ini + " 不可读，请 chmod u+r 或换用有权限的用户");
        return false;
    }
    if (::access(ini.c_str(), W_OK) != 0) {
        report.Fail("download.ini", ini + " 不可写 (选项和下载会写回设置)，请 chmod u+w");
        return true;
    }
    report.Ok("download.ini");
    return true;
}

void CheckPlan(CReport& report, const PlanSnapshot& plan)
{
    if (plan.plan.name.empty())
        report.Fail("下载方案", "未选择方案 ([Common] select=" + std::to_string(plan.plan.select) +
                                   " 的 plan 为空)，请在 download.ini 中设置方案");
    else
        report.Ok("下载方案", std::to_string(plan.plan.select) + ": " + plan.plan.name);
}

struct ImageRule {
    const char* key;
    std::uint32_t room;    // 0: no flash region of the download job to compare with
    bool rounded;          // compared by its rounded copy length
    bool optional;         // needed only for an item that is not selected by default
};

// This table sets the order of the report, which differs from kImageKeys. loader.bin has room 0
// and is only checked for presence.
constexpr ImageRule kImageRules[] = {
    {"loader.bin", 0, false, false},
    {"flashboot.bin", Board::kFlashbootRoom, false, false},
    {"u-boot.bin", Board::kUbootRoom, false, false},
    {"zImage", Board::kKernelRoom, true, false},
    {"target.img", Board::kFileSystemRoom, false, false},
    {"test.bin", Board::kTestRoom, true, true},
};

void CheckImages(CReport& report, const PlanSnapshot& plan)
{
    for (const ImageRule& rule : kImageRules) {
        const PlanImage& image = plan.Image(rule.key);
        const std::string what = std::string("镜像 ") + rule.key;
        // A missing optional image is reported as ok with a note, so it never makes AllOk false.
        if (!image.present) {
            if (rule.optional)
                report.Ok(what, "未找到 " + image.path + "，只在下载 Test 时需要");
            else
                report.Fail(what, image.path + " 不存在，请把文件放到该处或在方案中改正路径");
            continue;
        }
        if (rule.room == 0) {
            report.Ok(what, std::to_string(image.size) + " 字节");
            continue;
        }
        // Rounded rules compare the rounded copy length the stage would use. Others compare
        // CopySize as it is.
        const std::uint64_t length =
            rule.rounded ? RoundedCopyLength(image.CopySize()) : image.CopySize();
        // The raw size is tested too. An image of 2 GiB or more has CopySize 0, so a length of 0
        // fits any room, but a size of, say, 3 GiB still exceeds it and fails here.
        if (length > rule.room || image.size > rule.room) {
            report.Fail(what, image.path + " 太大: " + std::to_string(image.size) + " 字节" +
                                  (rule.rounded ? " (复制长度 " + std::to_string(length) + ")" : "") +
                                  "，flash 区域只有 " + std::to_string(rule.room) +
                                  " 字节，请换用正确的文件");
            continue;
        }
        report.Ok(what, std::to_string(image.size) + " / " + std::to_string(rule.room) + " 字节");
    }
}

void CheckSerialPort(CReport& report, const std::string& portName, bool openHere)
{
    const std::string what = "串口 " + portName;
    const std::string path = CSerial::DevicePath(portName);
    // An empty device path means the name maps to no serial device.
    if (path.empty()) {
        report.Fail(what, "不是可用的串口名，请在 download.ini 的 [Serial] Port 写 COM1 或 /dev/ttyUSB0 之类");
        return;
    }
    // A port this process holds is not opened a second time, only reported.
    if (openHere) {
        report.Ok(what, path + "，本程序已打开");
        return;
    }
    // Existence and character-device type are tested first, so these two cases get their own
    // messages before the trial open.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        report.Fail(what, path + " 不存在，请接好串口线或在 [Serial] Port 中改正");
        return;
    }
    if (!S_ISCHR(st.st_mode)) {
        report.Fail(what, path + " 不是串口设备，请在 [Serial] Port 中改正");
        return;
    }
    // Rights, a holder and a device that is no terminal: the line a refused start gives.
    CSerial serial;
    // The trial open is closed again as soon as it succeeds. On failure, SerialOpenCause gives the
    // same explanation a refused start would give.
    if (serial.Open(portName, 115200, 8, 0, 0) != 1) {
        report.Fail(what, SerialOpenCause(portName, serial.LastOpenError(), FrontEnd::CommandLine));
        return;
    }
    serial.Close();
    report.Ok(what, path);
}

void CheckTftpPort(CReport& report, unsigned short portHere)
{
    // A nonzero port means this process's TFTP server is already bound there, so no trial bind is
    // made.
    if (portHere != 0) {
        report.Ok("TFTP 端口 UDP " + std::to_string(portHere), "本程序的 TFTP 服务器正在使用");
        return;
    }
    // Only the validity of the variable matters here. A bad value fails the check at once, and the
    // port to try comes from ListenPort.
    if (const char* text = std::getenv("KELVANE_TFTP_PORT")) {
        unsigned short ignored = 0;
        if (CTftpServer::ParsePort(text, ignored) != 1) {
            report.Fail("TFTP 端口", std::string("KELVANE_TFTP_PORT=") + text +
                                         " 不是 0-65535 的端口号，请改正");
            return;
        }
    }
    const unsigned short port = CTftpServer::ListenPort();
    const std::string what = "TFTP 端口 UDP " + std::to_string(port);
    // The trial socket binds on all interfaces. CUniqueFd closes it on every return, which frees
    // the port again.
    CUniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) {
        report.Fail(what, std::string("无法创建 UDP 套接字: ") + std::strerror(errno));
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        report.Ok(what);
        return;
    }
    // errno is saved first, because building the message strings can change it.
    const int error = errno;
    if (error == EACCES || error == EPERM)
        report.Fail(what, "无权绑定，请以 root 运行，或 setcap cap_net_bind_service=+ep kelvane-cli，"
                          "或设置 KELVANE_TFTP_PORT");
    else if (error == EADDRINUSE)
        report.Fail(what, "已被其他程序占用 (例如系统的 TFTP 服务)，请停掉它或设置 KELVANE_TFTP_PORT");
    else
        report.Fail(what, std::string("无法绑定: ") + std::strerror(error));
}

// "a.b.c.d" -> its first three octets, or false when it is no IPv4 address.
bool Network24(const std::string& text, std::uint32_t& network)
{
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1)
        return false;
    network = ntohl(addr.s_addr) & 0xFFFFFF00u;
    return true;
}

std::string NetworkText(std::uint32_t network)
{
    return std::to_string(network >> 24) + "." + std::to_string((network >> 16) & 0xFF) + "." +
           std::to_string((network >> 8) & 0xFF) + ".0/24";
}

void CheckPcAddress(CReport& report, const PlanSnapshot& plan)
{
    if (plan.pcIp.empty()) {
        report.Fail("PC 地址", "未指定 [Net] PCIP，请在 download.ini 中写本机在板卡网段上的地址");
        return;
    }
    const std::string what = "PC 地址 " + plan.pcIp;
    std::vector<std::string> local;
    LocalIPv4List(local);
    bool present = false;
    std::string localText;
    for (const std::string& ip : local) {
        // PCIP must match one of the local IPv4 texts exactly, and the whole list is gathered for
        // the failure message.
        present = present || ip == plan.pcIp;
        localText += (localText.empty() ? "" : ", ") + ip;
    }
    if (!present) {
        report.Fail(what, "不是本机网卡的地址 (本机: " + (localText.empty() ? "无" : localText) +
                              ")，请给网卡配置该地址或改正 PCIP");
        return;
    }
    // An empty RTUIP is checked as this default address, the same value used when no RTUIP is
    // stored.
    const std::string rtuIp = plan.rtuIp.empty() ? "192.168.100.128" : plan.rtuIp;
    std::uint32_t pcNet = 0;
    std::uint32_t rtuNet = 0;
    // Both addresses must parse as IPv4 before their networks can be compared.
    if (!Network24(plan.pcIp, pcNet) || !Network24(rtuIp, rtuNet)) {
        report.Fail(what, "RTUIP " + rtuIp + " 不是 IPv4 地址，请改正 [Net] RTUIP");
        return;
    }
    // PC and board must share the same /24 network, compared on the masked first three octets.
    if (pcNet != rtuNet) {
        report.Fail(what, "与 RTUIP " + rtuIp + " 不在同一网段 (" + NetworkText(pcNet) + " 与 " +
                              NetworkText(rtuNet) + ")，请改正 PCIP 或 RTUIP");
        return;
    }
    report.Ok(what, "RTUIP " + rtuIp + " 同在 " + NetworkText(pcNet));
}

void CheckRegister(CReport& report, const std::string& home)
{
    const std::string path = home + "/db.mdb";
    if (!IsRegularFile(path)) {
        report.Fail("db.mdb", path + " 不存在，请把 MAC 地址登记表 db.mdb 复制到站点目录");
        return;
    }
    CKeptMessage message;
    CMacRegister macRegister(message);
    // The lookup of a fixed address is only a probe. Any answer except Unreadable shows the file
    // can be read, and CKeptMessage holds the register's own explanation for the report.
    if (macRegister.LookUp("02:4B:56:00:00:00") == CMacRegister::Lookup::Unreadable) {
        report.Fail("db.mdb", path + " 无法读取" +
                                  (message.Text().empty() ? std::string() : " (" + message.Text() + ")") +
                                  "，请换用完好的 db.mdb 并检查 kelvane-mac-lookup 是否安装");
        return;
    }
    report.Ok("db.mdb");
}

void CheckApplets(CReport& report, const std::string& home)
{
    const std::string folderName = kStationAppletFolder;
    // The applet folder name is first tried as given, relative to the current directory, and only
    // then under the station folder.
    const std::string folder = IsDirectory(folderName) ? folderName : home + "/" + folderName;
    const char* const names[] = {"applet-lowlevelinit-sam9x25.bin", "applet-extram-sam9x25.bin",
                                 "applet-nandflash-sam9x25.bin"};
    std::string missing;
    for (const char* name : names) {
        const std::string path = folder + "/" + name;
        // Each applet must be a readable regular file. The names that fail are joined with commas
        // into one failure result.
        if (!IsRegularFile(path) || ::access(path.c_str(), R_OK) != 0)
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    if (!missing.empty())
        report.Fail("applet 目录", folder + " 中缺少 " + missing +
                                       "，请把 Atmel 的 applet 文件复制到站点目录的 " + folderName);
    else
        report.Ok("applet 目录", folder);
}

} // namespace

// A failure prints as "name: problem". A success prints as "name: ok", followed by the note in
// parentheses when there is one.
std::string StationCheckResult::Line() const
{
    if (!ok)
        return name + ": " + text;
    return name + ": ok" + (text.empty() ? std::string() : "  (" + text + ")");
}

std::vector<StationCheckResult> CStationCheck::Run(const Held& held)
{
    CReport report;
    const std::string home = ProgramDir();
    CheckStationFolder(report, home);
    CheckIniFile(report, IniPath());
    const std::shared_ptr<const PlanSnapshot> plan = ReadPlanSnapshot();
    CheckPlan(report, *plan);
    CheckImages(report, *plan);
    // The port as the console settles it at start-up ("COM1" when none).
    std::string port = held.portName;
    if (port.empty())
        port = CIniFile(IniPath()).GetString("Serial", "Port", "");
    if (port.empty())
        port = "COM1";
    CheckSerialPort(report, port, held.portOpen);
    CheckTftpPort(report, held.tftpPort);
    CheckPcAddress(report, *plan);
    CheckRegister(report, home);
    CheckApplets(report, home);
    return report.Take();
}

bool CStationCheck::AllOk(const std::vector<StationCheckResult>& results)
{
    // An empty list gives true, and the first failed result ends the loop.
    for (const StationCheckResult& result : results)
        if (!result.ok)
            return false;
    return true;
}
