// CIniFile against the Windows profile-function rules, on real files in a temporary folder.
#include "ParamName.h"
#include "StationDir.h"
#include "config/Gbk.h"
#include "config/IniFile.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// One read check: a file's text, the section and key asked for, and the value expected.
struct ReadCase {
    const char* what;
    const char* file; // UTF-8 text, stored as GBK
    const char* section;
    const char* key;
    const char* expected; // with default "<def>"
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FollowsTheProfileRules)
{
    const ReadCase& c = GetParam();
    // The StationDir holds the case's text as the station folder's download.ini.
    StationDir station(c.file);
    const CIniFile ini(station.IniPath());
    EXPECT_EQ(ini.GetString(c.section, c.key, "<def>"), c.expected) << c.what;
}

// Names match without regard to case and after trimming blanks and tabs. The first equal key wins,
// and only the first equal section is searched. One matching pair of quotes is removed. Only a ';'
// at the start of a line starts a comment. Text after the first ']' is ignored. A header without
// ']' neither opens a section nor closes the one before it.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniRead,
    ::testing::Values(
        ReadCase{"names ignore case", "[Net]\r\nPCIP=1.2.3.4\r\n", "nET", "pcip", "1.2.3.4"},
        ReadCase{"first of two equal keys", "[A]\r\nk=1\r\nK=2\r\n", "A", "k", "1"},
        ReadCase{"second equal section not searched", "[A]\r\nx=1\r\n[a]\r\nk=2\r\n", "A", "k", "<def>"},
        ReadCase{"blanks and tabs trimmed", "[ \tA \t]\r\n \t k \t= \t v w \t\r\n", "A", "k", "v w"},
        ReadCase{"requested names trimmed", "[A]\r\nk=v\r\n", " A ", "\tk ", "v"},
        ReadCase{"double quotes removed", "[A]\r\nk=\" v \"\r\n", "A", "k", " v "},
        ReadCase{"single quotes removed", "[A]\r\nk='v'\r\n", "A", "k", "v"},
        ReadCase{"one pair only", "[A]\r\nk=\"\"v\"\"\r\n", "A", "k", "\"v\""},
        ReadCase{"mismatched quotes kept", "[A]\r\nk=\"v'\r\n", "A", "k", "\"v'"},
        ReadCase{"lone quote kept", "[A]\r\nk=\"\r\n", "A", "k", "\""},
        ReadCase{"empty quotes read empty", "[A]\r\nk=\"\"\r\n", "A", "k", ""},
        ReadCase{"semicolon line is a comment", "[A]\r\n;k=1\r\nk=2\r\n", "A", "k", "2"},
        ReadCase{"no inline comment", "[A]\r\nk=a ;b\r\n", "A", "k", "a ;b"},
        ReadCase{"hash is ordinary", "[A]\r\n#k=1\r\n", "A", "#k", "1"},
        ReadCase{"line without = ignored", "[A]\r\nk\r\nk=2\r\n", "A", "k", "2"},
        ReadCase{"value from the first =", "[A]\r\nk=a=b\r\n", "A", "k", "a=b"},
        ReadCase{"LF line ends", "[A]\nx=0\nk=1\n", "A", "k", "1"},
        ReadCase{"CR line ends", "[A]\rx=0\rk=1\r", "A", "k", "1"},
        ReadCase{"mixed line ends", "[B]\r\n[A]\rx=0\nk=1", "A", "k", "1"},
        ReadCase{"keys before a section belong to none", "k=1\r\n[A]\r\n", "A", "k", "<def>"},
        ReadCase{"keys before a section: empty name", "k=1\r\n[A]\r\n", "", "k", "<def>"},
        ReadCase{"empty value is not the default", "[A]\r\nk=\r\n", "A", "k", ""},
        ReadCase{"missing key", "[A]\r\nx=1\r\n", "A", "k", "<def>"},
        ReadCase{"missing section", "[B]\r\nk=1\r\n", "A", "k", "<def>"},
        ReadCase{"section ends at the next header", "[A]\r\n[B]\r\nk=1\r\n", "A", "k", "<def>"},
        ReadCase{"text after ] ignored", "[A] junk\r\nk=1\r\n", "A", "k", "1"},
        ReadCase{"section name ends at the first ]", "[Net] ; PC [eth0]\r\nPCIP=1\r\n", "Net", "PCIP", "1"},
        ReadCase{"a second ] right after", "[A]]\r\nk=1\r\n", "A", "k", "1"},
        ReadCase{"a GBK trail byte 0x5D is no ]", "[乚]\r\nk=1\r\n", "乚", "k", "1"},
        ReadCase{"unclosed header opens nothing", "[A]\r\n[B\r\nk=1\r\n", "A", "k", "1"},
        ReadCase{"unclosed header is no section", "[A]\r\n[B\r\nk=1\r\n", "B", "k", "<def>"},
        ReadCase{"Chinese names", "[出厂方案]\r\ndesc=批量生产\r\n", "出厂方案", "desc", "批量生产"}),
    NameFromWhat{});

// One integer check: the stored text, or no key at all, and the value expected when the default is
// 99.
struct IntCase {
    const char* stored; // nullptr: key missing
    int expected;       // with default 99
};

class IniReadInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(IniReadInt, TakesSignAndLeadingDigits)
{
    const IntCase& c = GetParam();
    // A null value writes the section without the key.
    StationDir station(c.stored ? std::string("[A]\r\nn=") + c.stored + "\r\n" : "[A]\r\n");
    EXPECT_EQ(CIniFile(station.IniPath()).GetInt("A", "n", 99), c.expected)
        << (c.stored ? c.stored : "(missing)");
}

// "12abc" reads as 12 and "abc" as 0, but an empty value, or "\"\"" after its quotes are stripped,
// gives the default 99. "\"42\"" reads as 42 once its quotes are removed. The minimum is written
// as -2147483647 - 1 because 2147483648 does not fit in an int.
INSTANTIATE_TEST_SUITE_P(Rules, IniReadInt,
                         ::testing::Values(IntCase{"12abc", 12}, IntCase{" 7", 7},
                                           IntCase{"-3", -3}, IntCase{"+5", 5},
                                           IntCase{"abc", 0}, IntCase{"-", 0},
                                           IntCase{"\"42\"", 42}, IntCase{"", 99},
                                           IntCase{"\"\"", 99}, IntCase{nullptr, 99},
                                           IntCase{"2147483647", 2147483647},
                                           IntCase{"-2147483648", -2147483647 - 1}),
    [](const ::testing::TestParamInfo<IntCase>& p) {
        // Signs and quotes are spelled out as words so that "-3" and "+5" give distinct, valid
        // test names.
        if (p.param.stored == nullptr)
            return std::string("Missing");
        std::string spelled;
        for (const char c : std::string(p.param.stored))
            spelled += c == '-' ? "Minus " : c == '+' ? "Plus " : c == '"' ? "Quote " : std::string(1, c);
        return spelled.empty() ? std::string("Empty") : ParamName(spelled, p.index);
    });

// Values are written through CIniFile, so the missing file is created in GBK.
TEST(IniFileRead, ValuesStopAt1023BytesWithoutSplittingACharacter)
{
    StationDir station;
    CIniFile ini(station.IniPath());
    const std::string ascii(2000, 'x');
    std::string chinese;
    for (int i = 0; i < 600; ++i)
        chinese += "汉";
    ASSERT_TRUE(ini.WriteString("A", "ascii", ascii));
    ASSERT_TRUE(ini.WriteString("A", "even", chinese));
    ASSERT_TRUE(ini.WriteString("A", "odd", "a" + chinese));

    // The 2000-byte ASCII value reads back as its first 1023 bytes.
    EXPECT_EQ(ini.GetString("A", "ascii", ""), ascii.substr(0, 1023));
    // GBK: two bytes a character. 511 characters take 1022 bytes; a 512th would not fit.
    EXPECT_EQ(ini.GetString("A", "even", ""), chinese.substr(0, 511 * 3));
    // "a" plus 511 two-byte characters is 1 + 1022 = 1023 bytes, exactly the limit. In the UTF-8
    // result that is "a" plus 511 * 3 bytes.
    EXPECT_EQ(ini.GetString("A", "odd", ""), "a" + chinese.substr(0, 511 * 3));
    // The long values stay whole on disk.
    EXPECT_NE(station.ReadIniBytes().find(std::string(2000, 'x')), std::string::npos);
}

TEST(IniFileRead, Utf8FilesCountTheirOwnBytes)
{
    StationDir station;
    std::string chinese;
    for (int i = 0; i < 400; ++i)
        chinese += "汉";
    // With the byte-order mark the file is read as UTF-8. 341 three-byte characters make 1023
    // bytes, so the cut falls on a character boundary.
    station.WriteIniBytes("\xEF\xBB\xBF[A]\r\nk=" + chinese + "\r\n");
    // 341 three-byte characters make 1023 bytes.
    EXPECT_EQ(CIniFile(station.IniPath()).GetString("A", "k", ""), chinese.substr(0, 1023));
}

TEST(IniFileRead, FilesThatCannotBeReadGiveDefaults)
{
    StationDir station;
    // The same reader is used across every replacement of the file below, and each case must still
    // give the default.
    const CIniFile ini(station.IniPath());
    EXPECT_EQ(ini.GetString("A", "k", "d"), "d") << "missing file";
    EXPECT_EQ(ini.GetInt("A", "k", 5), 5);

    station.WriteIniBytes("");
    EXPECT_EQ(ini.GetString("A", "k", "d"), "d") << "empty file";

    std::filesystem::remove(station.IniPath());
    std::filesystem::create_directory(station.IniPath());
    EXPECT_EQ(ini.GetString("A", "k", "d"), "d") << "a folder in its place";
    EXPECT_EQ(ini.GetInt("A", "k", 5), 5);

    std::filesystem::remove(station.IniPath());
    // Opening a FIFO for reading blocks until a writer appears, so the reader must give the
    // default without waiting.
    ASSERT_EQ(::mkfifo(station.IniPath().c_str(), 0600), 0);
    EXPECT_EQ(ini.GetString("A", "k", "d"), "d") << "a FIFO in its place must not hang";
}

TEST(IniFileRead, BinaryJunkGivesDefaultsAndDoesNotCrash)
{
    StationDir station;
    std::mt19937 rng(7);
    // 64 KiB of pseudo-random bytes from seed 7, so every run reads the same junk.
    std::string junk(64 * 1024, '\0');
    for (char& c : junk)
        c = static_cast<char>(rng());
    station.WriteIniBytes(junk);
    CIniFile ini(station.IniPath());
    EXPECT_EQ(ini.GetString("Serial", "Port", "COM1"), "COM1");
    EXPECT_EQ(ini.GetInt("Common", "select", 0), 0);

    // A write keeps every junk byte and adds the new section at the end.
    ASSERT_TRUE(ini.WriteString("Serial", "Port", "COM3"));
    const std::string after = station.ReadIniBytes();
    // The old bytes must be an unchanged prefix of the new file, with the new section appended
    // after them.
    ASSERT_GE(after.size(), junk.size());
    EXPECT_EQ(after.substr(0, junk.size()), junk);
    EXPECT_EQ(ini.GetString("Serial", "Port", ""), "COM3");
}

TEST(IniFileRead, EmptyNameIsTheApplicationIni)
{
    // An empty name is replaced by the application's own file name.
    EXPECT_EQ(CIniFile("").FileName(), "kelvane.INI");
}

// One write check: the file before (or none), the write, and the exact file expected after it.
struct WriteCase {
    const char* what;
    const char* before; // UTF-8 text, stored as GBK; nullptr: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

class IniWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, ChangesOnlyWhatItMust)
{
    const WriteCase& c = GetParam();
    StationDir station;
    if (c.before != nullptr)
        station.WriteIni(c.before);
    CIniFile ini(station.IniPath());
    ASSERT_TRUE(ini.WriteString(c.section, c.key, c.value)) << c.what;
    // The expected text is converted to GBK and compared byte for byte with the file.
    EXPECT_EQ(station.ReadIniBytes(), *Utf8ToGbk(c.after)) << c.what;
    // The written value must also read back unchanged through the same reader.
    EXPECT_EQ(ini.GetString(c.section, c.key, "<def>"), c.value) << c.what;
}

// A new key goes after the last key of its section, ahead of blank and comment lines. An existing
// key keeps its spelling and line end, but the blanks around '=' go. A value with blanks at either
// end, or starting and ending with matching quotes, is wrapped in double quotes. So "\"v\"" is
// stored as "\"\"v\"\"", and reading strips one pair back to "\"v\"".
INSTANTIATE_TEST_SUITE_P(
    Rules, IniWrite,
    ::testing::Values(
        WriteCase{"new file", nullptr, "Serial", "Port", "COM1", "[Serial]\r\nPort=COM1\r\n"},
        WriteCase{"empty file", "", "Serial", "Port", "COM1", "[Serial]\r\nPort=COM1\r\n"},
        WriteCase{"new section at the end", "[A]\r\nx=1\r\n", "B", "k", "v",
                  "[A]\r\nx=1\r\n[B]\r\nk=v\r\n"},
        WriteCase{"file without a final line end", "[A]\r\nx=1", "B", "k", "v",
                  "[A]\r\nx=1\r\n[B]\r\nk=v\r\n"},
        WriteCase{"new key at the end of its section", "[A]\r\nx=1\r\n\r\n;about B\r\n[B]\r\ny=2\r\n",
                  "a", "k", "v", "[A]\r\nx=1\r\nk=v\r\n\r\n;about B\r\n[B]\r\ny=2\r\n"},
        WriteCase{"new key in the first of two equal sections", "[A]\r\nx=1\r\n[A]\r\ny=2\r\n", "A",
                  "k", "v", "[A]\r\nx=1\r\nk=v\r\n[A]\r\ny=2\r\n"},
        WriteCase{"new key in a section at the end without line end", "[A]", "A", "k", "v",
                  "[A]\r\nk=v\r\n"},
        WriteCase{"changed value keeps the key's spelling and line end",
                  "; top\nk0=a\n[A]\n  Key = old \njunk\n", "A", "key", "new",
                  "; top\nk0=a\n[A]\nKey=new\njunk\n"},
        WriteCase{"first of two equal keys changed", "[A]\r\nk=1\r\nk=2\r\n", "A", "k", "3",
                  "[A]\r\nk=3\r\nk=2\r\n"},
        WriteCase{"names trimmed, blanks around the value kept in quotes", nullptr, " A\t", " k ",
                  "  v\t", "[A]\r\nk=\"  v\t\"\r\n"},
        WriteCase{"a value in quotes keeps them", "[A]\r\nk=1\r\n", "A", "k", "\"v\"",
                  "[A]\r\nk=\"\"v\"\"\r\n"},
        WriteCase{"a value in single quotes keeps them", nullptr, "A", "k", "'v'",
                  "[A]\r\nk=\"'v'\"\r\n"},
        WriteCase{"quotes and blanks inside a value stay as they are", nullptr, "A", "k",
                  "a \"b\" 'c", "[A]\r\nk=a \"b\" 'c\r\n"},
        WriteCase{"Chinese in GBK", "[Common]\r\n", "Common", "plan0", "出厂方案",
                  "[Common]\r\nplan0=出厂方案\r\n"},
        WriteCase{"new key in a section with text after its ]",
                  "[Net] ; PC [eth0]\r\nPCIP=1\r\n[Common]\r\nselect=0\r\n", "Net", "RTUIP", "2",
                  "[Net] ; PC [eth0]\r\nPCIP=1\r\nRTUIP=2\r\n[Common]\r\nselect=0\r\n"},
        WriteCase{"changed key in a section with text after its ]",
                  "[Net] ; PC [eth0]\r\nPCIP=1\r\n[Common]\r\nselect=0\r\n", "net", "pcip", "3",
                  "[Net] ; PC [eth0]\r\nPCIP=3\r\n[Common]\r\nselect=0\r\n"},
        WriteCase{"unclosed header and junk kept", "[A\r\n\x01\x02\r\n", "A", "k", "v",
                  "[A\r\n\x01\x02\r\n[A]\r\nk=v\r\n"}),
    NameFromWhat{});

TEST(IniFileWrite, SameValueLeavesTheFileUntouched)
{
    // k = "v" already reads as v and n as 5, so neither write below changes a value.
    StationDir station("[A]\nk = \"v\"\n[B]\r\nn=5\r\n");
    struct stat before {};
    ASSERT_EQ(::stat(station.IniPath().c_str(), &before), 0);
    CIniFile ini(station.IniPath());
    EXPECT_TRUE(ini.WriteString("a", "K", "v"));
    EXPECT_TRUE(ini.WriteInt("B", "n", 5));
    struct stat after {};
    ASSERT_EQ(::stat(station.IniPath().c_str(), &after), 0);
    // An unchanged inode and modification time show the file was neither replaced nor rewritten.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST(IniFileWrite, Utf8FilesStayUtf8)
{
    // The file is tried with and without a byte-order mark. A write must neither add nor drop the
    // mark, and new text stays UTF-8.
    for (const std::string& bom : {std::string("\xEF\xBB\xBF"), std::string()}) {
        StationDir station;
        station.WriteIniBytes(bom + "[出厂方案]\r\ndesc=批量\r\n");
        CIniFile ini(station.IniPath());
        EXPECT_EQ(ini.GetString("出厂方案", "desc", ""), "批量");
        ASSERT_TRUE(ini.WriteString("出厂方案", "desc", "测试"));
        ASSERT_TRUE(ini.WriteString("新方案", "mac0", "00:1A"));
        EXPECT_EQ(station.ReadIniBytes(),
                  bom + "[出厂方案]\r\ndesc=测试\r\n[新方案]\r\nmac0=00:1A\r\n");
    }
}

TEST(IniFileWrite, RefusesWhatWouldNotReadBack)
{
    StationDir station("[A]\r\nk=1\r\n");
    const std::string before = station.ReadIniBytes();
    CIniFile ini(station.IniPath());
    // Each refused write returns false, and the check afterwards shows the file is still byte for
    // byte the same.
    EXPECT_FALSE(ini.WriteString("A", "k", "x\r\n[Serial]\r\nPort=COM9")) << "line break in a value";
    EXPECT_FALSE(ini.WriteString("A\nB", "k", "v")) << "line break in a section";
    EXPECT_FALSE(ini.WriteString("A", "a=b", "v")) << "= in a key";
    EXPECT_FALSE(ini.WriteString("A", ";k", "v")) << "key read as a comment";
    EXPECT_FALSE(ini.WriteString("A", "[k", "v")) << "key read as a section";
    EXPECT_FALSE(ini.WriteString("A", "k", "\xF0\x9F\x98\x80")) << "no such character in GBK";
    EXPECT_EQ(station.ReadIniBytes(), before);
}

TEST(IniFileWrite, AFileThatCannotBeReadIsNotReplaced)
{
    StationDir station;
    // A folder holding a file stands at the ini path. The write fails and leaves the folder and
    // its contents alone.
    std::filesystem::create_directory(station.IniPath());
    station.WriteFile("download.ini/keep", "x");
    CIniFile ini(station.IniPath());
    EXPECT_FALSE(ini.WriteString("A", "k", "v"));
    EXPECT_TRUE(std::filesystem::is_directory(station.IniPath()));
    EXPECT_TRUE(std::filesystem::exists(station.FilePath("download.ini/keep")));
}

TEST(IniFileWrite, AMissingFolderFails)
{
    StationDir station;
    // A write does not create a missing parent folder.
    CIniFile ini(station.FilePath("no-such-folder/download.ini"));
    EXPECT_FALSE(ini.WriteString("A", "k", "v"));
}

// A write that cannot finish (here: the file-size limit, as a full disk would) leaves the old
// file whole and no temporary behind.
TEST(IniFileWrite, AFailedWriteLeavesTheOldFileWhole)
{
    StationDir station("[A]\r\nk=1\r\n");
    const std::string before = station.ReadIniBytes();
    CIniFile ini(station.IniPath());

    // A soft file-size limit of 512 bytes makes the 4096-byte value fail to write. SIGXFSZ is
    // ignored so the write returns an error instead of ending the process. The limit and handler
    // are restored before the result is checked.
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = ini.WriteString("A", "k", std::string(4096, 'v'));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(written);
    EXPECT_EQ(station.ReadIniBytes(), before);
    // Only download.ini may remain in the station folder afterwards.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(station.Path()))
        ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
    EXPECT_EQ(ini.GetString("A", "k", ""), "1");
}

TEST(IniFileWrite, KeepsTheFileMode)
{
    StationDir station("[A]\r\nk=1\r\n");
    // The mode is set to 0640 first; the write must keep it.
    ASSERT_EQ(::chmod(station.IniPath().c_str(), 0640), 0);
    ASSERT_TRUE(CIniFile(station.IniPath()).WriteString("A", "k", "2"));
    struct stat st {};
    ASSERT_EQ(::stat(station.IniPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(IniFileWrite, WritesThroughASymbolicLink)
{
    StationDir station;
    const std::string real = station.WriteFile("real.ini", "[A]\r\nk=1\r\n");
    const std::string link = station.FilePath("link.ini");
    // The write goes through the link: the link stays a symbolic link and the target file gets the
    // new value.
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    ASSERT_TRUE(CIniFile(link).WriteString("A", "k", "2"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(CIniFile(real).GetString("A", "k", ""), "2");
}

// Writers on several threads (GUI and download job) never lose each other's values.
TEST(IniFileWrite, ConcurrentWritersLoseNothing)
{
    // Four threads each write 25 keys into their own section, S0 to S3, through separate CIniFile
    // objects on the same path.
    StationDir station;
    constexpr int kThreads = 4;
    constexpr int kKeys = 25;
    {
        // The jthreads join when this block ends, so the reads below see every write. All 100
        // values must be present.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&station, t] {
                CIniFile ini(station.IniPath());
                for (int k = 0; k < kKeys; ++k)
                    EXPECT_TRUE(ini.WriteInt("S" + std::to_string(t), "k" + std::to_string(k), k));
            });
    }
    const CIniFile ini(station.IniPath());
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(ini.GetInt("S" + std::to_string(t), "k" + std::to_string(k), -1), k);
}

} // namespace
