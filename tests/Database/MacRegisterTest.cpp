// The MAC register: the format check, and look-ups in db.mdb of a temporary station folder.
#include "Database/MacRegister.h"
#include "DbFixtures.h"
#include "StationDir.h"
#include "config/Config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

class CRecordingNotifier : public INotifier {
public:
    void MessageBox(const std::string& text) override { boxes.push_back(text); }
    std::vector<std::string> boxes;
};

using Boxes = std::vector<std::string>;

TEST(MacRegisterFormat, PiecesPrefixAndOctets)
{
    struct Case {
        std::string text;
        bool ok;
    };
    const std::string colons7(7, ':');
    const std::vector<Case> cases = {
        {"02:4B:56:00:00:01", true},
        {"02:4B:56:ff:0a:9C", true},               // lower-case octets
        {"::02::4B:56:12:34:56:::", true},          // extra colons are ignored
        {"02:4B:56:A:0:1", true},                   // one-digit octets
        {"02:4B:56:00:00:1G", false},               // every character of a piece is a digit
        {"02:4B:56:12:34:ZZ", false},
        {"02:4B:56:12:34:zz", false},
        {"02:4B:56:00:00:001", false},              // at most two digits
        {"02:4B:56:00:00:0x01", false},
        {"02:4B:56:00:00:+1", false},
        {"02:4B:56:00:00:01x", false},
        {"02:4B:56:00:00:01 ", false},              // no blanks
        {"02:4B:56: 7:00:01", false},
        {"02:4B:56:12:34:100", false},
        {"02:4B:56:12:34:-1", false},
        {"02:4B:56:12:34:FFFFFFFFFFFFFFFFFFFF", false},
        {"02:4B:56:12:34", false},                  // two octets
        {"02:4B:56:12:34:56:78", false},            // a seventh piece
        {"02:4B:56:100:34:56:78", false},
        {"", false},
        {":::", false},
        {"02:4B", false},
        {"02:4b:56:12:34:56", false},               // the prefix is exact text
        {"2:4B:56:12:34:56", false},
        {"002:4B:56:12:34:56", false},
        {"02:4B :56:12:34:56", false},
        {"02-4B-56-12-34-56", false},
        {"03:4B:56:12:34:56", false},
        {colons7 + "02:4B:56:00:00:01" + colons7, true},       // 31 characters: the most there is room for
        {colons7 + "02:4B:56:00:00:01" + colons7 + ":", false}, // 32 characters
        {std::string("02:4B:56:12:34:56") + std::string(200, ':'), false},
        {std::string("02:4B:56:12:34:56\0:77", 21), true}, // the text ends at its NUL
    };
    for (const Case& c : cases) {
        CRecordingNotifier notifier;
        CMacRegister reg(notifier);
        EXPECT_EQ(reg.CheckMacFormat(c.text), c.ok) << c.text;
        EXPECT_EQ(notifier.boxes, c.ok ? Boxes{} : Boxes{"MACaddr Error!"}) << c.text;
    }
}

TEST(MacRegisterConnection, RegisterFileInTheProgramFolder)
{
    EXPECT_EQ(CMacRegister::ConnectionString("/opt/kelvane"),
              "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/opt/kelvane\\db.mdb;Persist Security Info=False");
    EXPECT_EQ(CMacRegister::ConnectionString("/opt/a;b\"c"),
              "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"/opt/a;b\"\"c\\db.mdb\";Persist Security Info=False");
}

class MacRegisterLookup : public ::testing::Test {
protected:
    void Use(const std::string& fixture) { station_.WriteFile("db.mdb", MacFixtureBytes(fixture)); }

    CMacRegister::Lookup LookUp(const std::string& address)
    {
        notifier_.boxes.clear();
        CMacRegister reg(notifier_, Limits());
        return reg.LookUp(address);
    }

    // Room for a scan of the 200,000 rows of db-large.mdb by a sanitizer build on a busy machine.
    static MacLookupLimits Limits()
    {
        MacLookupLimits limits;
        limits.time = std::chrono::minutes(10);
        return limits;
    }

    StationDir station_;
    CRecordingNotifier notifier_;
};

TEST_F(MacRegisterLookup, AddressesOfTheRegister)
{
    struct Case {
        const char* address;
        bool used;
    };
    // Compared by value: each row and the typed text are six octets.
    const std::vector<Case> cases = {
        {"02:4B:56:00:00:01", true},
        {"02:4b:56:00:00:01", true},
        {"02:4B:56:0:0:1", true},
        {"::02:4B:56:00:00:01::", true},
        {"02:4B:56:0A:1B:2C", true},  // a row whose other column is null
        {"02:4B:56:A:00:02", true},
        {"02:4B:56:0A:00:02", true},  // the row has one digit
        {"02:4B:56:AA:BB:CC", true},  // the row is lower case
        {"02:4b:56:aa:bb:cc", true},
        {"02:4B:56:FF:FF:FF", true},
        {"02:4B:56:12:34:56", true},  // last row
        {"02:4B:56:12:34:57", false},
        {"02:4B:56:12:34:5", false},
        {"02:4B:56:12:34:56:00", false}, // not an address: matches no row
        {"", false},
    };
    for (const char* fixture : {"db.mdb", "db-2003.mdb"}) {
        Use(fixture);
        for (const Case& c : cases) {
            const auto result = LookUp(c.address);
            EXPECT_EQ(result, c.used ? CMacRegister::Lookup::Used : CMacRegister::Lookup::Free)
                << fixture << " " << c.address;
            EXPECT_EQ(notifier_.boxes, c.used ? Boxes{"MACAddr Be Used!"} : Boxes{}) << fixture << " " << c.address;
            CMacRegister reg(notifier_, Limits());
            notifier_.boxes.clear();
            EXPECT_EQ(reg.IsMacUsed(c.address), c.used) << c.address;
        }
    }
}

TEST_F(MacRegisterLookup, NullRowMatchesNoAddress)
{
    Use("db.mdb");
    // Row 5's p_mac is null: it reads as NULL, which no well-formed address is.
    EXPECT_EQ(LookUp("02:4B:56:00:00:00"), CMacRegister::Lookup::Free);
    EXPECT_EQ(notifier_.boxes, Boxes{});
}

// What the plans page does with a typed address: the format check, then the register.
// Every spelling of a registered address is found; anything that only looks like one
// stops at the format check.
TEST_F(MacRegisterLookup, SpellingsOfARegisteredAddress)
{
    Use("db.mdb");
    enum Verdict { FormatError, Used };
    const std::vector<std::pair<std::string, Verdict>> cases = {
        {"02:4B:56:00:00:1", Used},      {"02:4B:56:0:0:01", Used},     {"02:4B:56:00:00:01:", Used},
        {"02:4B:56:00:00:01::", Used},   {":02:4B:56:00:00:01", Used},  {"02:4B:56::00::00::01", Used},
        {"02:4B:56:00:00:001", FormatError}, {"02:4B:56:00:00:0x01", FormatError},
        {"02:4B:56:00:00:+1", FormatError},  {"02:4B:56:00:00:01x", FormatError},
        {"02:4B:56:00:00:01 ", FormatError}, {"02:4B:56:00:00:01\t", FormatError},
        {"02:4B:56:00:00:1G", FormatError},  {"02:4B:56:00:00:zz", FormatError},
    };
    for (const auto& [text, verdict] : cases) {
        notifier_.boxes.clear();
        CMacRegister reg(notifier_, Limits());
        if (reg.CheckMacFormat(text)) {
            EXPECT_TRUE(reg.IsMacUsed(text)) << text;
        }
        EXPECT_EQ(notifier_.boxes, verdict == Used ? Boxes{"MACAddr Be Used!"} : Boxes{"MACaddr Error!"}) << text;
    }
}

// A row whose p_mac is not an address is passed over like a NULL, and the scan goes on.
TEST_F(MacRegisterLookup, RowThatIsNotAnAddressIsSkipped)
{
    std::string bytes = MacFixtureBytes("db.mdb");
    const auto replace = [&bytes](const std::string& from, const std::string& to) {
        const std::size_t at = bytes.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        bytes.replace(at, from.size(), to);
    };
    replace("02:4B:56:00:00:01", "02:4B:56:00:00:0Z"); // first row
    replace("02:4B:56:FF:FF:FF", "02:4B:56:FF:FF: F");
    station_.WriteFile("db.mdb", bytes);
    EXPECT_EQ(LookUp("02:4B:56:00:00:01"), CMacRegister::Lookup::Free);
    EXPECT_EQ(LookUp("02:4B:56:FF:FF:FF"), CMacRegister::Lookup::Free);
    EXPECT_EQ(notifier_.boxes, Boxes{});
    EXPECT_EQ(LookUp("02:4B:56:12:34:56"), CMacRegister::Lookup::Used); // last row
}

TEST_F(MacRegisterLookup, EmptyTableIsFreeWithoutMessage)
{
    Use("db-empty.mdb");
    EXPECT_EQ(LookUp("02:4B:56:00:00:01"), CMacRegister::Lookup::Free);
    EXPECT_EQ(notifier_.boxes, Boxes{});
}

TEST_F(MacRegisterLookup, LastRowOfTheLargeRegister)
{
    Use("db-large.mdb");
    EXPECT_EQ(LookUp("02:4B:56:12:34:56"), CMacRegister::Lookup::Used);
    EXPECT_EQ(notifier_.boxes, Boxes{"MACAddr Be Used!"});
    EXPECT_EQ(LookUp("02:4B:56:03:0D:40"), CMacRegister::Lookup::Free);
    EXPECT_EQ(notifier_.boxes, Boxes{});
}

TEST_F(MacRegisterLookup, UnreadableRegisters)
{
    const std::string large = MacFixtureBytes("db-large.mdb");
    struct Case {
        const char* name;
        std::string bytes; // nothing: no db.mdb at all
        bool present;
        const char* box;
    };
    const std::vector<Case> cases = {
        {"missing", "", false, "Open DataBase failed!"},
        {"empty file", "", true, "Open DataBase failed!"},
        {"not an Access file", std::string(8192, '\x5a'), true, "Open DataBase failed!"},
        {"no t_macaddr", MacFixtureBytes("db-notable.mdb"), true, "Read RecordSet Error!"},
        {"cut short", large.substr(0, large.size() / 2 / 4096 * 4096), true, "Read RecordSet Error!"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        std::filesystem::remove(station_.FilePath("db.mdb"), ec);
        if (c.present)
            station_.WriteFile("db.mdb", c.bytes);
        CStderrCapture capture;
        EXPECT_EQ(LookUp("02:4B:56:12:34:56"), CMacRegister::Lookup::Unreadable) << c.name;
        EXPECT_EQ(notifier_.boxes, Boxes{c.box}) << c.name;
        CMacRegister reg(notifier_, Limits());
        notifier_.boxes.clear();
        EXPECT_FALSE(reg.IsMacUsed("02:4B:56:12:34:56")) << c.name;
        EXPECT_EQ(notifier_.boxes, Boxes{c.box}) << c.name;
        EXPECT_EQ(capture.Text(), "") << c.name;
    }
}

TEST_F(MacRegisterLookup, ProgramFolderNameWithSemicolonAndQuotes)
{
    StationDir outer;
    const std::string folder = outer.FilePath("a;b\"c 'd'");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(MacFixturePath("db.mdb"), folder + "/db.mdb");
    ::setenv("KELVANE_HOME", folder.c_str(), 1);
    ResetProgramDirCache();
    EXPECT_EQ(LookUp("02:4B:56:FF:FF:FF"), CMacRegister::Lookup::Used);
    ::setenv("KELVANE_HOME", outer.Path().c_str(), 1);
    ResetProgramDirCache();
}

} // namespace
