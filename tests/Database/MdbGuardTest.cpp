// What the station's other threads print while the register is being read reaches the
// console untouched: only the library's own remarks are kept off it.
#include "Database/AdoDatabase.h"
#include "Database/MdbGuard.h"
#include "DbFixtures.h"
#include "StationDir.h"
#include "hmsg/Trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Scans the first half of db-large.mdb, a cut copy on which the library prints warnings.
void ScanCutCopy(const StationDir& station)
{
    std::string bytes = MacFixtureBytes("db-large.mdb");
    bytes.resize(bytes.size() / 2 / 4096 * 4096);
    const std::string path = station.WriteFile("cut.mdb", bytes);
    CAdoDatabase db;
    if (db.Open("Data Source=" + path, "", "", 0) && db.OpenRecordset("select p_mac from t_macaddr", 3, 1, 1)) {
        for (int rows = 0; !db.IsEOF() && rows < 300000; ++rows)
            db.MoveNext();
    }
    EXPECT_TRUE(db.RecordsetFailed());
}

// Another thread (the TFTP worker, the download job) writes its log lines through C stdio
// while a database call is under way.
TEST(MdbGuard, OtherThreadsOutputIsNeitherCaughtNorLost)
{
    CStderrCapture out(1);
    CStderrCapture err(2);
    std::promise<void> guardHeld;
    std::promise<void> written;
    std::thread reader([&] {
        CMdbGuard guard;
        guardHeld.set_value();
        written.get_future().wait();
    });
    guardHeld.get_future().wait();
    std::fputs("->log line\r\n", stdout);
    std::fflush(stdout);
    std::fputs("12%\n", stderr);
    std::fflush(stderr);
    written.set_value();
    reader.join();
    EXPECT_EQ(out.Text(), "->log line\r\n");
    EXPECT_EQ(err.Text(), "12%\n");
}

// The same with a real scan of a cut copy, whose warnings the library prints meanwhile: every
// line of the other thread arrives whole, and nothing of the library's.
TEST(MdbGuard, ConsoleLinesDuringAScanOfADamagedCopy)
{
    StationDir station;
    SetTraceHook([](const std::string&) {});
    std::string expected;
    for (int i = 0; i < 2000; ++i)
        expected += "->line " + std::to_string(i) + "\n";
    CStderrCapture out(1);
    CStderrCapture err(2);
    std::thread reader([&station] { ScanCutCopy(station); });
    for (int i = 0; i < 2000; ++i) {
        std::fputs(("->line " + std::to_string(i) + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    reader.join();
    SetTraceHook(nullptr);
    EXPECT_EQ(out.Text(), expected);
    EXPECT_EQ(err.Text(), "");
}

// The library's warnings on a damaged copy become trace lines, never console output.
TEST(MdbGuard, LibraryRemarksBecomeTraces)
{
    StationDir station;
    std::vector<std::string> traces;
    SetTraceHook([&traces](const std::string& line) { traces.push_back(line); });
    {
        CStderrCapture out(1);
        CStderrCapture err(2);
        ScanCutCopy(station);
        EXPECT_EQ(out.Text(), "");
        EXPECT_EQ(err.Text(), "");
    }
    SetTraceHook(nullptr);
    std::size_t remarks = 0;
    for (const std::string& line : traces) {
        if (line.rfind("mdbtools: ", 0) == 0)
            ++remarks;
    }
    EXPECT_GT(remarks, 0u);
}

} // namespace
