// The check-up's list as a front end gets it: one result per check in a fixed order, the
// printed line of each, and the port and TFTP server the calling program holds itself
// reported as its own instead of as taken by another program.
#include "Pty.h"
#include "StationDir.h"
#include "doctor/StationCheck.h"
#include "serial/Serial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Ini(const std::string& port)
{
    return "[Serial]\r\nPort=" + port +
           "\r\n[Net]\r\nPCIP=203.0.113.7\r\nRTUIP=203.0.113.75\r\n[Common]\r\nselect=0\r\nplan0=p\r\n[p]\r\n";
}

const StationCheckResult* Find(const std::vector<StationCheckResult>& results, const std::string& prefix)
{
    for (const StationCheckResult& r : results)
        if (r.name.rfind(prefix, 0) == 0)
            return &r;
    return nullptr;
}

TEST(StationCheck, ListsEveryCheckInOrder)
{
    CPty pty;
    ASSERT_TRUE(pty.Valid());
    StationDir station(Ini(pty.SlavePath()));
    ::setenv("KELVANE_TFTP_PORT", "0", 1); // never port 69 of this machine
    const std::vector<StationCheckResult> results = CStationCheck::Run();
    ::unsetenv("KELVANE_TFTP_PORT");
    std::vector<std::string> names;
    for (const StationCheckResult& r : results)
        names.push_back(r.name);
    const std::vector<std::string> expected{
        "站点目录", "download.ini", "下载方案", "镜像 loader.bin", "镜像 flashboot.bin",
        "镜像 u-boot.bin", "镜像 zImage", "镜像 target.img", "镜像 test.bin",
        "串口 " + pty.SlavePath(), names.size() > 10 ? names[10] : "", "PC 地址 203.0.113.7",
        "db.mdb", "applet 目录"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(names[10].rfind("TFTP 端口 UDP ", 0), 0u) << names[10];
    EXPECT_FALSE(CStationCheck::AllOk(results)); // no images, no register, a foreign address
    const StationCheckResult* folder = Find(results, "站点目录");
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->ok);
    EXPECT_EQ(folder->Line(), "站点目录: ok  (" + station.Path() + ")");
    const StationCheckResult* pc = Find(results, "PC 地址");
    ASSERT_NE(pc, nullptr);
    EXPECT_FALSE(pc->ok);
    EXPECT_EQ(pc->Line(), "PC 地址 203.0.113.7: " + pc->text);
}

struct HeldCase {
    const char* name;
    bool otherHolder;  // another program holds the port
    bool portOpen;     // the caller says the port is its own, open
    unsigned short tftpPort;
    bool serialOk;
    const char* serialText;
    const char* tftpText; // nullptr: the port is bound by the check itself
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.name;
}

const HeldCase kHeldCases[] = {
    {"NothingHeld", false, false, 0, true, "", nullptr},
    {"PortHeldByAnother", true, false, 0, false, "正被", nullptr},
    {"PortAndServerOfTheCaller", true, true, 16969, true, "本程序已打开", "本程序的 TFTP 服务器正在使用"},
};

class StationCheckHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(StationCheckHeld, TellsTheCallersOwnFromAnothers)
{
    const HeldCase& c = GetParam();
    CPty pty;
    ASSERT_TRUE(pty.Valid());
    StationDir station(Ini("COM1"));
    CSerial holder;
    if (c.otherHolder) {
        ASSERT_EQ(holder.Open(pty.SlavePath(), 115200, 8, 0, 0), 1);
    }
    CStationCheck::Held held;
    held.portName = pty.SlavePath(); // the caller's port wins over download.ini's
    held.portOpen = c.portOpen;
    held.tftpPort = c.tftpPort;
    ::setenv("KELVANE_TFTP_PORT", "0", 1);
    const std::vector<StationCheckResult> results = CStationCheck::Run(held);
    ::unsetenv("KELVANE_TFTP_PORT");

    const StationCheckResult* serial = Find(results, "串口 ");
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->name, "串口 " + pty.SlavePath());
    EXPECT_EQ(serial->ok, c.serialOk) << serial->text;
    EXPECT_NE(serial->text.find(c.serialText), std::string::npos) << serial->text;
    const StationCheckResult* tftp = Find(results, "TFTP 端口 UDP ");
    ASSERT_NE(tftp, nullptr);
    EXPECT_TRUE(tftp->ok) << tftp->text;
    if (c.tftpText != nullptr) {
        EXPECT_EQ(tftp->name, "TFTP 端口 UDP " + std::to_string(c.tftpPort));
        EXPECT_NE(tftp->text.find(c.tftpText), std::string::npos) << tftp->text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StationCheckHeld, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& param) { return std::string(param.param.name); });

} // namespace
