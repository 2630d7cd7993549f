// download.ini as the Windows station wrote it: every value must read back the same, and the
// same writes made here must give the same bytes.
#include "StationDir.h"
#include "config/IniFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Entry = std::tuple<std::string, std::string, std::string>; // section, key, value

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the expected-values file: an object of objects of strings, in file order.
class ExpectedReader {
public:
    explicit ExpectedReader(std::string text) : text_(std::move(text)) {}

    std::vector<Entry> Read()
    {
        std::vector<Entry> entries;
        Expect('{');
        while (Peek() == '"') {
            const std::string section = String();
            Expect(':');
            Expect('{');
            while (Peek() == '"') {
                const std::string key = String();
                Expect(':');
                entries.emplace_back(section, key, String());
                if (Peek() == ',')
                    Expect(',');
            }
            Expect('}');
            if (Peek() == ',')
                Expect(',');
        }
        Expect('}');
        return entries;
    }

private:
    char Peek()
    {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }
    void Expect(char c)
    {
        // A mismatch fails the test and returns from Expect only; the caller goes on parsing.
        ASSERT_EQ(Peek(), c) << "at " << pos_;
        ++pos_;
    }
    std::string String()
    {
        std::string out;
        EXPECT_EQ(Peek(), '"');
        ++pos_;
        // Only the escapes \\, \" and \/ are taken; each keeps the escaped character itself, so \/
        // becomes '/'.
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            if (c == '\\' && pos_ < text_.size()) {
                c = text_[pos_++];
                EXPECT_TRUE(c == '\\' || c == '"' || c == '/') << "unsupported escape";
            }
            out += c;
        }
        // Steps over the closing quote.
        ++pos_;
        return out;
    }

    std::string text_;
    std::size_t pos_ = 0;
};

// The fixture directory comes from the KELVANE_FIXTURES_DIR macro, and the expected values sit
// beside the ini in the same folder.
const std::string kFixtureIni = std::string(KELVANE_FIXTURES_DIR) + "/ini/windows-written.ini";

std::vector<Entry> ExpectedEntries()
{
    return ExpectedReader(ReadBytes(std::string(KELVANE_FIXTURES_DIR) +
                                    "/ini/windows-written.expected.json"))
        .Read();
}

TEST(WindowsWrittenIni, EveryValueReadsBackAsWindowsReadIt)
{
    const auto entries = ExpectedEntries();
    // 26 entries proves the reader walked the whole expected file before any value is compared.
    ASSERT_EQ(entries.size(), 26u);
    const CIniFile ini(kFixtureIni);
    for (const auto& [section, key, value] : entries)
        EXPECT_EQ(ini.GetString(section, key, "<missing>"), value) << section << "/" << key;
    // The same select value also reads back as the integer 1.
    EXPECT_EQ(ini.GetInt("Common", "select", -1), 1);
}

TEST(WindowsWrittenIni, ReplayingTheWritesGivesTheSameBytes)
{
    StationDir station;
    CIniFile ini(station.IniPath());
    // Starting from no file, writing each entry in the expected file's order must recreate the
    // Windows file exactly. WriteString therefore has to append new sections and keys in the order
    // they arrive, with the same line endings.
    for (const auto& [section, key, value] : ExpectedEntries())
        ASSERT_TRUE(ini.WriteString(section, key, value)) << section << "/" << key;
    const std::string expected = ReadBytes(kFixtureIni);
    // The fixture is 805 bytes; this catches a changed fixture before the byte comparison.
    ASSERT_EQ(expected.size(), 805u);
    EXPECT_EQ(station.ReadIniBytes(), expected);
}

TEST(WindowsWrittenIni, RewritingEveryValueLeavesTheFileAsItWas)
{
    StationDir station;
    const std::string original = ReadBytes(kFixtureIni);
    // Writing back values the file already holds must not reorder, re-space or re-terminate any
    // line.
    station.WriteIniBytes(original);
    CIniFile ini(station.IniPath());
    for (const auto& [section, key, value] : ExpectedEntries())
        ASSERT_TRUE(ini.WriteString(section, key, value));
    EXPECT_EQ(station.ReadIniBytes(), original);
}

} // namespace
