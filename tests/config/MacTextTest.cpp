// MAC address texts: six octets of one or two hexadecimal digits, and the addresses a board
// may be given.
#include "config/MacText.h"

#include <gtest/gtest.h>

namespace {

TEST(MacText, PiecesOfOneOrTwoHexadecimalDigits)
{
    // Each text is parsed twice, once per colon mode, so one table covers both.
    struct Case {
        const char* text;
        bool single;    // accepted with single colons
        bool collapsed; // accepted when runs of colons are skipped
    };
    // The two flags differ only for extra colons: leading, doubled or trailing colons pass the
    // collapsed mode and fail the single one. A piece of three digits, a sign, a 0x prefix, a
    // non-hex digit, surrounding spaces or trailing text fails both.
    const Case cases[] = {
        {"02:4B:56:00:00:01", true, true},
        {"02:4b:56:0:a:1", true, true},
        {"::02:4B::56:00:00:01::", false, true},
        {"02:4B:56:00:00:01:", false, true},
        {"02:4B:56:00:00", false, false},
        {"02:4B:56:00:00:01:07", false, false},
        {"02:4B:56:00:00:001", false, false},
        {"02:4B:56:00:00:0x1", false, false},
        {"02:4B:56:00:00:+1", false, false},
        {"02:4B:56:00:00:01x", false, false},
        {"02:4B:56:00:00:1G", false, false},
        {"02:4B:56:00:00:zz", false, false},
        {"02:4B:56:00:00:01 ", false, false},
        {" 02:4B:56:00:00:01", false, false},
        {"02:4B:56:00:00:01;reset", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The same octets are reused for both calls; only the return value is compared inside the
        // loop.
        MacOctets octets{};
        EXPECT_EQ(ParseMacText(c.text, MacColons::Single, octets), c.single);
        EXPECT_EQ(ParseMacText(c.text, MacColons::Collapsed, octets), c.collapsed);
    }
    MacOctets octets{};
    ASSERT_TRUE(ParseMacText("02:4b:56:0:a:1", MacColons::Single, octets));
    // One-digit pieces are read as whole octets: "0" gives 0x00, "a" gives 0x0A and "1" gives
    // 0x01.
    EXPECT_EQ(octets, (MacOctets{0x02, 0x4B, 0x56, 0x00, 0x0A, 0x01}));
}

TEST(MacText, AssignableAddressesAreUnicastAndNotZero)
{
    // A first octet of 0x02 has the locally administered bit set; that is still assignable.
    EXPECT_TRUE(IsAssignableMac({0x02, 0x4B, 0x56, 0, 0, 1}));
    EXPECT_TRUE(IsAssignableMac({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_FALSE(IsAssignableMac({0, 0, 0, 0, 0, 0}));
    // The low bit of the first octet (0x01) marks multicast, so this is refused. The all-0xFF
    // broadcast on the next line has the same bit set.
    EXPECT_FALSE(IsAssignableMac({0x01, 0x00, 0x5E, 0, 0, 1}));
    EXPECT_FALSE(IsAssignableMac({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(MacText, OneAddressInTwoSpellings)
{
    EXPECT_TRUE(SameMacAddress("02:4B:56:00:00:0A", "02:4b:56:0:0:a"));
    // A trailing colon does not make a different address, so this comparison accepts what the
    // single-colon mode refuses.
    EXPECT_TRUE(SameMacAddress("02:4B:56:00:00:0A", "02:4B:56:00:00:0A:"));
    EXPECT_FALSE(SameMacAddress("02:4B:56:00:00:0A", "02:4B:56:00:00:0B"));
    // Two texts that do not parse still compare equal when they are the same text; such a text
    // never matches a valid address.
    EXPECT_TRUE(SameMacAddress("zz", "zz"));
    EXPECT_FALSE(SameMacAddress("zz", "02:4B:56:00:00:0A"));
}

} // namespace
