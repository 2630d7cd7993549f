// The next MAC addresses by themselves (automac=1 in the plan), end to end: boards on one
// cable one after another, the register the Access fixture db.mdb, download.ini as written.
#include "LineBench.h"
#include "Prerequisite.h"
#include "ProcessStation.h"
#include "TextMatch.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "records/RecordBook.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The MAC stage alone: the quickest job that sends the addresses.
const DownloadItems kMacOnly{0, 0, 0, 1, 0};

void WritePlan(const std::string& mac0, const std::string& mac1, const std::string& keys)
{
    WriteStationFile("download.ini", "[Net]\r\nPCIP=127.0.0.1\r\nRTUIP=127.0.0.1\r\n"
                                     "[Common]\r\nselect=0\r\nplan0=line\r\n[line]\r\n"
                                     "mac0=" + mac0 + "\r\nmac1=" + mac1 + "\r\nbootargs=console=ttyS0,115200\r\n" + keys);
}

// The register fixture as the station's db.mdb; records of earlier tests in this program gone.
void FreshRegisterAndRecords()
{
    std::filesystem::remove_all(CRecordBook::RecordsFolder());
    std::filesystem::copy_file(std::filesystem::path(KELVANE_FIXTURES_DIR) / "mac-register" / "db.mdb",
                               std::filesystem::path(StationHome()) / "db.mdb",
                               std::filesystem::copy_options::overwrite_existing);
}

std::string Saved(rtusim::RtuSimulator& board, const std::string& name)
{
    const rtusim::EnvMap env = board.SavedEnv();
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

class AutoMacE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PREREQUISITE(Executable(MacLookupPath()), "kelvane-mac-lookup is not built");
        UseSecondMac = 1;
        FreshRegisterAndRecords();
    }
};

TEST_F(AutoMacE2e, ThreeBoardsInARowEachGetTheNextFreePair)
{
    // db.mdb holds 02:4B:56:12:34:56: the second board's pair steps over it.
    WritePlan("02:4B:56:12:34:54", "02:4B:56:12:34:55", "automac=1\r\n");
    CLineBench bench;
    struct Board {
        const char* mac0;
        const char* mac1;
        const char* line; // the job's automac line: the pair the next board gets
    };
    const Board boards[] = {
        {"02:4B:56:12:34:54", "02:4B:56:12:34:55",
         "->automac: 方案 line 的下一块板使用 mac0 02:4B:56:12:34:57，mac1 02:4B:56:12:34:58(跳过 1 个已用过的地址)\r\n"},
        {"02:4B:56:12:34:57", "02:4B:56:12:34:58",
         "->automac: 方案 line 的下一块板使用 mac0 02:4B:56:12:34:59，mac1 02:4B:56:12:34:5A\r\n"},
        {"02:4B:56:12:34:59", "02:4B:56:12:34:5A",
         "->automac: 方案 line 的下一块板使用 mac0 02:4B:56:12:34:5B，mac1 02:4B:56:12:34:5C\r\n"},
    };
    for (const Board& board : boards) {
        SCOPED_TRACE(board.mac0);
        bench.NewBoard();
        ASSERT_EQ(bench.Download(kMacOnly), 1) << bench.JobLog();
        EXPECT_EQ(Saved(bench.Board(), "ethaddr"), board.mac0);
        EXPECT_EQ(Saved(bench.Board(), "eth1addr"), board.mac1);
        EXPECT_TRUE(EndsWith(bench.JobLog(), std::string(board.line) + "->系统下载完成<-\r\n")) << bench.JobLog();
    }
    const CIniValues ini = CIniFile(IniPath()).ReadAll();
    EXPECT_EQ(ini.GetString("line", "mac0", ""), "02:4B:56:12:34:5B");
    EXPECT_EQ(ini.GetString("line", "mac1", ""), "02:4B:56:12:34:5C");
    EXPECT_EQ(ini.GetInt("line", "automac", 0), 1);
}

TEST_F(AutoMacE2e, AddressesAnotherJobRecordedMoveThePlanPastThem)
{
    // Another plan's board got 02:4B:56:20:00:00: this plan goes on above it.
    CJobRecord other;
    other.start = other.end = CRecordBook::Now();
    other.kind = CJobRecord::kDownload;
    other.plan = "other";
    other.mac0 = "02:4B:56:20:00:00";
    other.result = CJobRecord::kSucceeded;
    std::string error;
    ASSERT_EQ(CRecordBook().Append(other, error), 1) << error;
    WritePlan("02:4B:56:00:00:10", "02:4B:56:00:00:11", "automac=1\r\n");
    UseSecondMac = 0;
    CLineBench bench;
    bench.NewBoard();
    ASSERT_EQ(bench.Download(kMacOnly), 1) << bench.JobLog();
    EXPECT_EQ(Saved(bench.Board(), "ethaddr"), "02:4B:56:00:00:10");
    const CIniValues ini = CIniFile(IniPath()).ReadAll();
    EXPECT_EQ(ini.GetString("line", "mac0", ""), "02:4B:56:20:00:01");
    EXPECT_EQ(ini.GetString("line", "mac1", ""), "02:4B:56:00:00:11") << "the unused second address stays";
}

TEST_F(AutoMacE2e, NothingIsWrittenWithoutTheKeyOrWhenNoAddressIsLeft)
{
    struct Case {
        const char* name;
        const char* mac0;
        const char* mac1;
        const char* keys;
        const char* line; // empty: no automac line at all
    };
    const Case cases[] = {
        {"WithoutTheKey", "02:4B:56:12:34:54", "02:4B:56:12:34:55", "", ""},
        {"KeyOff", "02:4B:56:12:34:54", "02:4B:56:12:34:55", "automac=0\r\n", ""},
        // db.mdb holds 02:4B:56:FF:FF:FF, the last address of the prefix.
        {"RangeUsedUp", "02:4B:56:FF:FF:FD", "02:4B:56:FF:FF:FE", "automac=1\r\n",
         "->automac: 前缀 02:4B:56 的地址已经用完(最高 02:4B:56:FF:FF:FF)，"
         "未自动更新方案的 MAC 地址，请在选项中设置下一块板的地址\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WritePlan(c.mac0, c.mac1, c.keys);
        CLineBench bench; // sets the serial port in download.ini
        const std::string before = ReadStationFile("download.ini");
        bench.NewBoard();
        ASSERT_EQ(bench.Download(kMacOnly), 1) << bench.JobLog();
        EXPECT_EQ(Saved(bench.Board(), "ethaddr"), c.mac0);
        EXPECT_EQ(ReadStationFile("download.ini"), before);
        EXPECT_TRUE(EndsWith(bench.JobLog(), std::string(c.line) + "->系统下载完成<-\r\n")) << bench.JobLog();
    }
}

} // namespace
