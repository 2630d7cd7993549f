// Which encoding download.ini is read in, and that a write keeps it: GBK unless the file
// starts with a UTF-8 byte-order mark, or its bytes are not valid GBK and are valid UTF-8.
#include "ParamName.h"
#include "StationDir.h"
#include "config/Config.h"
#include "config/Gbk.h"
#include "config/IniFile.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cerrno>
#include <ostream>
#include <random>
#include <string>

namespace {

const std::string kBom = "\xEF\xBB\xBF";

// Plans named and described only with characters whose GBK bytes are also valid UTF-8
// (实 ca b5, 习 cf b0, 专 d7 a8, 业 d2 b5, ...): the whole GBK file is valid UTF-8.
const char* const kPracticePlans =
    "[Common]\r\nselect=1\r\nplan0=实习\r\nplan1=专业实习\r\n"
    "[实习]\r\ndesc=一些指示\r\n"
    "[专业实习]\r\nzImage=\\bin\\实习.img\r\ndesc=实习之前只写一些指示\r\n";

TEST(IniEncoding, GbkPlansWhoseBytesAreValidUtf8ReadAndWriteAsGbk)
{
    StationDir station(kPracticePlans);
    ASSERT_TRUE(IsValidUtf8(station.ReadIniBytes())) << "the case this test is about";

    EXPECT_EQ(ReadCurrentPlan().name, "专业实习");
    EXPECT_EQ(CurrentPlanValue("desc"), "实习之前只写一些指示");
    EXPECT_EQ(ResolvePlanPath("zImage"), station.Path() + "/bin/实习.img");
    CIniFile ini(station.IniPath());
    EXPECT_EQ(ini.GetString("实习", "desc", ""), "一些指示");

    ASSERT_TRUE(ini.WriteString("专业实习", "desc", "只写一位学员"));
    ASSERT_TRUE(ini.WriteString("Common", "plan2", "小学实习"));
    ASSERT_TRUE(ini.WriteString("小学实习", "desc", "之前"));
    EXPECT_EQ(station.ReadIniBytes(),
              *Utf8ToGbk("[Common]\r\nselect=1\r\nplan0=实习\r\nplan1=专业实习\r\nplan2=小学实习\r\n"
                         "[实习]\r\ndesc=一些指示\r\n"
                         "[专业实习]\r\nzImage=\\bin\\实习.img\r\ndesc=只写一位学员\r\n"
                         "[小学实习]\r\ndesc=之前\r\n"));
    EXPECT_EQ(CurrentPlanValue("desc"), "只写一位学员");
    EXPECT_EQ(ini.GetString("Common", "plan2", ""), "小学实习");
    EXPECT_EQ(ini.GetString("小学实习", "desc", ""), "之前");
}

struct DetectCase {
    const char* what;
    std::string bytes; // the file, byte for byte
    const char* expected; // value of [A] k, UTF-8
};

void PrintTo(const DetectCase& c, std::ostream* os)
{
    *os << c.what;
}

class IniEncodingDetect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(IniEncodingDetect, ReadsTheFileInOneEncoding)
{
    const DetectCase& c = GetParam();
    StationDir station;
    station.WriteIniBytes(c.bytes);
    EXPECT_EQ(CIniFile(station.IniPath()).GetString("A", "k", "<def>"), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Rule, IniEncodingDetect,
    ::testing::Values(
        DetectCase{"GBK that is valid UTF-8 is GBK", "[A]\r\nk=\xCA\xB5\xCF\xB0\r\n", "实习"},
        DetectCase{"UTF-8 that is not valid GBK is UTF-8", "[A]\r\nk=测试方案\r\n", "测试方案"},
        DetectCase{"UTF-8 that is also valid GBK is GBK", "[A]\r\nk=批量\r\n", "鎵归噺"},
        DetectCase{"a byte-order mark makes it UTF-8", kBom + "[A]\r\nk=批量\r\n", "批量"},
        DetectCase{"junk in both is GBK", "[A]\r\nk=\xCA\xB5\xFF\r\nj=测\r\n", "实\xEF\xBF\xBD"},
        DetectCase{"a section name in GBK whose bytes are valid UTF-8",
                   "[\xCA\xB5\xCF\xB0]\r\nk=1\r\n[A]\r\nk=\xCF\xB0\r\n", "习"}),
    NameFromWhat{});

TEST(IniEncoding, AUtf8FileThatAWriteWouldMakeValidGbkGetsTheByteOrderMark)
{
    StationDir station;
    // "测试方案" in UTF-8 is not valid GBK, "批量" is: once k changes, every byte left would
    // read as GBK.
    station.WriteIniBytes("[A]\r\nk=测试方案\r\nj=批量\r\n");
    CIniFile ini(station.IniPath());
    ASSERT_TRUE(ini.WriteString("A", "k", "1"));
    EXPECT_EQ(station.ReadIniBytes(), kBom + "[A]\r\nk=1\r\nj=批量\r\n");
    EXPECT_EQ(ini.GetString("A", "j", ""), "批量");

    // Plain ASCII reads the same either way: no mark.
    station.WriteIniBytes("[A]\r\nk=测试方案\r\n");
    ASSERT_TRUE(ini.WriteString("A", "k", "1"));
    EXPECT_EQ(station.ReadIniBytes(), "[A]\r\nk=1\r\n");
}

TEST(IniEncoding, WritesThatWouldMixEncodingsAreRefused)
{
    StationDir station;
    CIniFile ini(station.IniPath());
    // GBK with junk: the 0xFF is what keeps the UTF-8 bytes of j from reading as UTF-8.
    const std::string junk = "[A]\r\nk=\xFF\r\nj=测试方案\r\n";
    station.WriteIniBytes(junk);
    EXPECT_FALSE(ini.WriteString("A", "k", "1"));
    EXPECT_EQ(station.ReadIniBytes(), junk);
    EXPECT_TRUE(ini.WriteString("A", "x", "1")) << "the 0xFF stays: still GBK";

    // A UTF-8 file holds only UTF-8.
    const std::string utf8 = "[A]\r\nk=测试方案\r\n";
    station.WriteIniBytes(utf8);
    EXPECT_FALSE(ini.WriteString("A", "k", "\xCA\xB5\xFF"));
    EXPECT_EQ(station.ReadIniBytes(), utf8);
}

// iconv's own reading, a byte that does not start a character becoming U+FFFD.
std::string IconvLenient(const std::string& gbk, bool& valid)
{
    const iconv_t cd = iconv_open("UTF-8", "CP936");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out;
    valid = true;
    char* in = const_cast<char*>(gbk.data());
    std::size_t inLeft = gbk.size();
    while (inLeft > 0) {
        char buffer[256];
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";
            valid = false;
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

TEST(GbkDecoding, ReadsEveryByteSequenceAsIconvDoes)
{
    const auto check = [](const std::string& bytes) {
        bool valid = false;
        const std::string expected = IconvLenient(bytes, valid);
        std::string got;
        EXPECT_EQ(AppendGbkAsUtf8(bytes, got), valid) << ::testing::PrintToString(bytes);
        EXPECT_EQ(got, expected) << ::testing::PrintToString(bytes);
        EXPECT_EQ(IsValidGbk(bytes), valid) << ::testing::PrintToString(bytes);
        return !::testing::Test::HasFailure();
    };
    for (unsigned a = 0; a < 256; ++a) {
        std::string pairs; // every pair a b, each followed by a line end
        for (unsigned b = 0; b < 256; ++b)
            pairs += {static_cast<char>(a), static_cast<char>(b), '\n'};
        ASSERT_TRUE(check(pairs)) << "lead " << a;
        ASSERT_TRUE(check(std::string(1, static_cast<char>(a))));
    }
    std::mt19937 rng(936);
    for (int round = 0; round < 300; ++round) {
        std::string bytes(rng() % 40, '\0');
        for (char& c : bytes)
            c = static_cast<char>(rng() % 4 == 0 ? rng() % 0x80 : 0x80 + rng() % 0x80);
        ASSERT_TRUE(check(bytes));
    }
}

} // namespace
