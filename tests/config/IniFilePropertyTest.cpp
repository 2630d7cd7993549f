// Random files built from the characters that matter to the INI rules, and random writes to
// them: a write changes the value it writes and nothing else that can be read, and adding a
// key keeps every byte of the old file.
#include "StationDir.h"
#include "config/IniFile.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kPieces = {
    "[", "]", "=", ";", " ", "\t", "\r", "\n", "\r\n", "\"", "'", "a", "A", "b", "k", "K",
    "x", "1", "\xBA\xBA" /* 汉 in GBK */, "\x81", "\xFF", "\x80", "[a]", "[B]\r\n", "k=", "K = 2\n",
};
const std::vector<std::string> kSections = {"a", "A", "b", "B ", "汉"};
const std::vector<std::string> kKeys = {"k", "K", "x", " 1"};
const std::vector<std::string> kValues = {"1", "v v", "汉字", "", "'q'", "a=b", "# c", " s ", "\""};

using Snapshot = std::map<std::pair<std::string, std::string>, std::string>;

Snapshot ReadAll(const CIniFile& ini)
{
    Snapshot all;
    for (const auto& s : kSections)
        for (const auto& k : kKeys)
            all[{s, k}] = ini.GetString(s, k, "<def>");
    return all;
}

bool SameName(std::string a, std::string b)
{
    const auto norm = [](std::string s) {
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        while (!s.empty() && s.front() == ' ')
            s.erase(s.begin());
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    return norm(std::move(a)) == norm(std::move(b));
}

// True when every byte of before appears in after in order (a subsequence).
bool KeptInOrder(const std::string& before, const std::string& after)
{
    std::size_t j = 0;
    for (const char c : before) {
        while (j < after.size() && after[j] != c)
            ++j;
        if (j == after.size())
            return false;
        ++j;
    }
    return true;
}

TEST(IniFileProperties, AWriteChangesOnlyItsOwnValue)
{
    std::mt19937 rng(20261215);
    const auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
    for (int round = 0; round < 60; ++round) {
        StationDir station;
        std::string content;
        const int pieces = static_cast<int>(rng() % 60);
        for (int i = 0; i < pieces; ++i)
            content += pick(kPieces);
        station.WriteIniBytes(content);
        CIniFile ini(station.IniPath());

        for (int w = 0; w < 4; ++w) {
            const std::string section = pick(kSections);
            const std::string key = pick(kKeys);
            const std::string value = pick(kValues);
            const std::string bytesBefore = station.ReadIniBytes();
            Snapshot expected = ReadAll(ini);
            const Snapshot expectedBefore = expected;
            ASSERT_TRUE(ini.WriteString(section, key, value))
                << "round " << round << " content " << ::testing::PrintToString(bytesBefore);
            for (auto& [name, v] : expected)
                if (SameName(name.first, section) && SameName(name.second, key))
                    v = value;
            EXPECT_EQ(ReadAll(ini), expected)
                << "round " << round << " write " << section << "/" << key << "=" << value
                << " into " << ::testing::PrintToString(bytesBefore);
            // A key that was missing is added without touching a byte of the old file.
            if (expectedBefore.at({section, key}) == "<def>") {
                EXPECT_TRUE(KeptInOrder(bytesBefore, station.ReadIniBytes()))
                    << "round " << round << " " << ::testing::PrintToString(bytesBefore);
            }
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

} // namespace
