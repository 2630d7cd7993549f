// CIniFile::ReadAll: one read of the file answers every value, by the rules of the single Gets.
#include "StationDir.h"
#include "config/IniFile.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Many plans, then the settings at the end; every name comes twice (the first wins) and is
// asked for in another case.
std::string ManyPlans(int plans)
{
    std::string text = "select=9\r\n"; // before any section: in none
    for (int p = 0; p < plans; ++p) {
        const std::string n = std::to_string(p);
        text += "[Plan" + n + "]\r\n";
        text += "zImage=\\bin\\z" + n + "\r\n";
        text += "mac0 = 00:1A:2B:3C:" + n + "\r\n";
        text += "ZIMAGE=second\r\n";
        text += ";desc=comment\r\n";
    }
    text += "[plan1]\r\nzImage=shadowed\r\nbootargs=shadowed\r\n";
    text += "[Common]\r\nselect=7\r\nplan7=Plan7\r\n[Net]\r\nPCIP=192.168.100.10\r\n";
    return text;
}

TEST(IniValues, OneReadAnswersEveryValue)
{
    constexpr int kPlans = 2000;
    StationDir station(ManyPlans(kPlans));
    const CIniValues values = CIniFile(station.IniPath()).ReadAll();
    for (int p = 0; p < kPlans; ++p) {
        const std::string n = std::to_string(p);
        ASSERT_EQ(values.GetString("PLAN" + n, "zimage", ""), "\\bin\\z" + n);
        ASSERT_EQ(values.GetString(" plan" + n + " ", "Mac0", ""), "00:1A:2B:3C:" + n);
    }
    EXPECT_EQ(values.GetString("Plan1", "bootargs", "<def>"), "<def>") << "second [plan1] searched";
    EXPECT_EQ(values.GetString("Plan1", "desc", "<def>"), "<def>") << "a comment read";
    EXPECT_EQ(values.GetInt("Common", "select", 0), 7);
    EXPECT_EQ(values.GetString("Common", "plan7", ""), "Plan7");
    EXPECT_EQ(values.GetString("net", "pcip", ""), "192.168.100.10");
    // The empty section name does not match keys written before the first header, so the default
    // -1 comes back.
    EXPECT_EQ(values.GetInt("", "select", -1), -1) << "a key before any section";
    EXPECT_EQ(values.GetInt("Net", "none", -1), -1);
}

TEST(IniValues, AreThoseOfTheirOwnRead)
{
    StationDir station("[A]\r\nk=1\r\n");
    CIniFile ini(station.IniPath());
    CIniValues values = ini.ReadAll();
    CIniValues copy = values;
    ASSERT_TRUE(ini.WriteString("A", "k", "2"));
    EXPECT_EQ(values.GetInt("A", "k", 0), 1);
    EXPECT_EQ(ini.ReadAll().GetInt("A", "k", 0), 2);

    // Assigning an empty CIniValues drops what was read, so every lookup below gets its default.
    values = CIniValues();
    EXPECT_EQ(copy.GetString("A", "k", ""), "1") << "a copy outlives the one it came from";
    EXPECT_EQ(values.GetString("A", "k", "d"), "d");
    // Even a default is capped: 2000 characters in, 1023 out.
    EXPECT_EQ(values.GetString("A", "k", std::string(2000, 'd')), std::string(1023, 'd'));

    const CIniValues moved = std::move(copy);
    // After the move, lookups still ignore case in both the section and the key names.
    EXPECT_EQ(moved.GetString("a", "K", ""), "1");
}

TEST(IniValues, AMissingFileGivesEveryDefault)
{
    // The station is built without ini text, so no download.ini exists and ReadAll must still give
    // a value set in which every Get returns its default.
    StationDir station;
    const CIniValues values = CIniFile(station.IniPath()).ReadAll();
    EXPECT_EQ(values.GetString("Serial", "Port", "COM1"), "COM1");
    EXPECT_EQ(values.GetInt("Common", "select", 0), 0);
}

} // namespace
