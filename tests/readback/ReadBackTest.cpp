// The board's crc32 answer as the station reads it, and the next MAC addresses of a plan with
// automac=1 chosen against the real register fixtures.
#include "Database/MacLookupProcess.h"
#include "Database/MacRegister.h"
#include "Prerequisite.h"
#include "ScratchDir.h"
#include "download/AutoMac.h"
#include "download/ReadBack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// One input to ParseCrc32Answer and its expected board sum, or nullopt where the text must be
// rejected.
struct ParseCase {
    const char* name;
    std::string text;
    std::optional<BoardCrc> expected;
};

TEST(ReadBack, Crc32AnswersParse)
{
    // first, last and crc as the accepted cases print them: 10100000 ... 1014afff ==> 1a2b3c4d.
    const BoardCrc kernel{0x10100000, 0x1014afff, 0x1a2b3c4d};
    const ParseCase cases[] = {
        {"UBoot2010", "CRC32 for 10100000 ... 1014afff ==> 1a2b3c4d\r\n", kernel},
        {"LaterHashCommand", "crc32 for 10100000 ... 1014afff ==> 1a2b3c4d\n", kernel},
        {"UpperCaseDigitsAnd0x", "CRC32 for 0x10100000 ... 0x1014AFFF ==> 0x1A2B3C4D", kernel},
        {"AfterOtherText", "macb0: link up\r\nCRC32 for 10100000 ... 1014afff ==> 1a2b3c4d\r\n", kernel},
        {"EchoOnTheSameLine", "crc32 10100000 4b000CRC32 for 10100000 ... 1014afff ==> 1a2b3c4d\r\n", kernel},
        {"LastAnswerCounts",
         "CRC32 for 20008000 ... 20008003 ==> 00000000\r\nCRC32 for 10100000 ... 1014afff ==> 1a2b3c4d\r\n",
         kernel},
        {"SixteenDigitAddresses", "crc32 for 0000000010100000 ... 000000001014afff ==> 1a2b3c4d\n", kernel},
        {"UnknownCommand", "Unknown command 'crc32' - try 'help'\r\n", std::nullopt},
        {"Usage", "Usage:\r\ncrc32 address count [addr]\r\n", std::nullopt},
        {"CutShort", "CRC32 for 10100000 ... 1014afff ==> ", std::nullopt},
        {"SumRunsIntoText", "CRC32 for 10100000 ... 1014afff ==> 1a2b3c4dx\r\n", std::nullopt},
        {"NotHex", "CRC32 for 10100000 ... 1014afff ==> 1a2b3g4d\r\n", std::nullopt},
        {"Beyond32Bits", "CRC32 for 10100000 ... 1014afff ==> 11a2b3c4d\r\n", std::nullopt},
        {"TrailingWords", "CRC32 for 10100000 ... 1014afff ==> 1a2b3c4d ok\r\n", std::nullopt},
        {"Empty", "", std::nullopt},
    };
    // Accepted: either case of CRC32, 0x prefixes, upper-case digits, earlier text or echo,
    // sixteen-digit addresses, and the last of several answers. Rejected: error or usage text, a
    // missing sum, a sum followed by letters or words, a non-hex digit, more than eight digits,
    // and empty text.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<BoardCrc> got = ParseCrc32Answer(c.text);
        // ASSERT leaves the whole test on a mismatch, so both optionals hold values whenever the
        // fields are compared.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->first, c.expected->first);
            EXPECT_EQ(got->last, c.expected->last);
            EXPECT_EQ(got->crc, c.expected->crc);
        }
    }
}

TEST(ReadBack, Crc32OfIsZlibs)
{
    EXPECT_EQ(Crc32Of("123456789"), 0xCBF43926u); // the CRC-32 check value
    EXPECT_EQ(Crc32Of(""), 0u);
    // Crc32Text pads to eight lower-case hex digits.
    EXPECT_EQ(Crc32Text(0x0000abcdu), "0000abcd");
}

// A register fixture in a folder of its own, read by the look-up program as the station does.
class NextMacs : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PREREQUISITE(Executable(MacLookupPath()), "kelvane-mac-lookup is not built");
    }
    // Copies the named fixture into a folder of its own as db.mdb, leaves the folder empty for
    // "none", and returns a look-up that runs the look-up program on that folder for each address.
    CAutoMac::RegisterLookup Register(const char* fixture)
    {
        const std::filesystem::path folder = dir_.Path() / fixture;
        std::filesystem::create_directories(folder);
        if (std::string(fixture) != "none")
            std::filesystem::copy_file(std::filesystem::path(KELVANE_FIXTURES_DIR) / "mac-register" / fixture,
                                       folder / "db.mdb", std::filesystem::copy_options::overwrite_existing);
        const std::string connection = CMacRegister::ConnectionString(folder.string());
        // The connection string is captured by value because the look-up is called after this
        // method returns; any scan result but Free or Used becomes Unreadable.
        return [connection](const MacOctets& mac) {
            switch (RunMacLookup(connection, mac)) {
            case RegisterScan::Free:
                return CAutoMac::Register::Free;
            case RegisterScan::Used:
                return CAutoMac::Register::Used;
            default:
                return CAutoMac::Register::Unreadable;
            }
        };
    }

    CScratchDir dir_;
};

// On a parse failure the test is marked failed and the octets stay value-initialized.
MacOctets Mac(const std::string& text)
{
    MacOctets octets{};
    EXPECT_TRUE(ParseMacText(text, MacColons::Single, octets)) << text;
    return octets;
}

TEST_F(NextMacs, AfterTheHighestIssuedSkippingTheRegister)
{
    // skipped counts the registered addresses the search stepped over; problem is a substring the
    // choice's problem text must contain, or empty where that text must be empty.
    struct Case {
        const char* name;
        const char* fixture;
        std::string mac0, mac1;
        bool second;
        std::vector<std::string> recorded;
        std::string next0, next1; // empty next0: nothing chosen
        int skipped;
        std::string problem;
    };
    // db.mdb holds 02:4B:56:12:34:56, 02:4B:56:0A:1B:2C, 02:4B:56:A:00:02, 02:4B:56:FF:FF:FF
    // among others.
    const Case cases[] = {
        {"PairStepsOverARegisteredAddress", "db.mdb", "02:4B:56:12:34:54", "02:4B:56:12:34:55", true, {},
         "02:4B:56:12:34:57", "02:4B:56:12:34:58", 1, ""},
        {"OneAddress", "db.mdb", "02:4B:56:12:34:55", "garbage", false, {}, "02:4B:56:12:34:57", "", 1, ""},
        {"Mac1MayBeTheLower", "db.mdb", "02:4B:56:00:00:20", "02:4B:56:00:00:10", true, {}, "02:4B:56:00:00:21",
         "02:4B:56:00:00:22", 0, ""},
        {"RecordsRaiseTheHighest", "db.mdb", "02:4B:56:00:00:20", "02:4B:56:00:00:21", true,
         {"02:4B:56:0A:1B:2A", "02:4B:57:FF:FF:00", "02:4b:56:00:00:05"}, "02:4B:56:0A:1B:2B", "02:4B:56:0A:1B:2D",
         1, ""},
        // The register's "02:4B:56:A:00:02" is the same address as 02:4B:56:0A:00:02.
        {"OneDigitOctetsAreReadByValue", "db.mdb", "02:4B:56:A:0:1", "", false, {}, "02:4B:56:0A:00:03", "", 1,
         ""},
        {"RangeUsedUp", "db.mdb", "02:4B:56:FF:FF:FD", "02:4B:56:FF:FF:FE", true, {}, "", "", 1, "用完"},
        {"RangeUsedUpByTheSecond", "db-empty.mdb", "02:4B:56:FF:FF:FE", "02:4B:56:FF:FF:FC", true, {}, "", "", 0,
         "用完"},
        {"LowerCasePrefixFailsTheRegistersCheck", "db.mdb", "02:4b:56:00:00:10", "", false, {}, "", "", 0,
         "mac0 \"02:4b:56:00:00:10\" 不符合"},
        {"OtherPrefix", "db.mdb", "02:00:00:00:00:10", "", false, {}, "", "", 0, "不符合"},
        {"BadSecond", "db.mdb", "02:4B:56:00:00:10", "02:4B:56::00:11", true, {}, "", "", 0, "mac1"},
        {"RegisterWithoutTheTable", "db-notable.mdb", "02:4B:56:00:00:10", "", false, {}, "", "", 0, "读不出"},
        {"NoRegister", "none", "02:4B:56:00:00:10", "", false, {}, "", "", 0, "读不出"},
    };
    // Worked case: after 12:34:54 and 12:34:55 the next pair would be :56 and :57, but db.mdb
    // holds :56, so the pair moves to :57 and :58 with one skip. In RecordsRaiseTheHighest the
    // recorded 0A:1B:2A is the highest under the prefix (the 02:4B:57 record does not count), so
    // 2B is taken, 2C is registered and 2D follows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MacOctets> recorded;
        for (const std::string& text : c.recorded)
            recorded.push_back(Mac(text));
        // With second false, OneAddress shows mac1 is not checked, since "garbage" still gives a
        // choice and an empty next1.
        const CAutoMac picker(recorded, Register(c.fixture));
        // In RangeUsedUpByTheSecond the register is empty and mac0 FF:FF:FE is the highest, so
        // FF:FF:FF is free but no second address follows it within the prefix.
        const CAutoMac::Choice choice = picker.Next(c.mac0, c.mac1, c.second);
        // ok must hold exactly when a next0 is expected.
        EXPECT_EQ(choice.ok, !c.next0.empty()) << choice.problem;
        EXPECT_EQ(choice.mac0, c.next0);
        EXPECT_EQ(choice.mac1, c.next1);
        EXPECT_EQ(choice.skipped, c.skipped);
        if (c.problem.empty())
            EXPECT_TRUE(choice.problem.empty()) << choice.problem;
        else
            EXPECT_NE(choice.problem.find(c.problem), std::string::npos) << choice.problem;
    }
}

TEST(NextMacsBound, ARunOfRegisteredAddressesEndsTheSearch)
{
    // A plan whose range runs into a block the register holds whole: the station gives up
    // after a bounded number of look-ups instead of holding the job's end.
    int lookUps = 0;
    // Every look-up answers Used, so no free address is ever found.
    const CAutoMac picker({}, [&](const MacOctets&) {
        ++lookUps;
        return CAutoMac::Register::Used;
    });
    const CAutoMac::Choice choice = picker.Next("02:4B:56:00:00:00", "", false);
    EXPECT_FALSE(choice.ok);
    // The search makes kMaxRegisterSkips + 1 look-ups in all and then fails instead of running on.
    EXPECT_EQ(lookUps, CAutoMac::kMaxRegisterSkips + 1);
    EXPECT_NE(choice.problem.find("都已登记在 MAC 寄存器中"), std::string::npos) << choice.problem;
}

} // namespace
