/*
 * Converts text between the station's code page (CP936 through iconv) and UTF-8, and checks or
 * repairs text in either encoding. Decoding GBK never calls iconv per call: a table is built once,
 * on first use, by asking iconv about every byte from 0x80 and every lead/trail pair, and each
 * later decode is one lookup per character. Encoding to GBK goes through Convert, which calls
 * iconv directly and refuses bad input. UTF-8 is checked by hand in Utf8SequenceLength. GbkToUtf8,
 * GbkToUtf8Lenient and the validators share the same per-character order, so strict and lenient
 * results agree byte for byte.
 */
#include "config/Gbk.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

// One iconv conversion descriptor, closed when it goes out of scope.
class CIconv {
public:
    CIconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~CIconv()
    {
        if (Valid())
            iconv_close(cd_);
    }
    CIconv(const CIconv&) = delete;
    CIconv& operator=(const CIconv&) = delete;

    // iconv_open reports failure as (iconv_t)-1, not a null handle, so that is the value tested
    // here and before iconv_close.
    bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return cd_; }

private:
    iconv_t cd_;
};

constexpr const char* kStationCodePage = "CP936";
constexpr const char* kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// Converts text; gives up (nullopt) on an invalid or cut sequence.
std::optional<std::string> Convert(const char* to, const char* from, const std::string& text)
{
    if (text.empty())
        return std::string();
    CIconv cd(to, from);
    if (!cd.Valid())
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 2);
    // iconv takes a non-const input pointer but never writes through it.
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char buffer[4096];
    while (inLeft > 0) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        // When the 4096-byte buffer fills, iconv stops with E2BIG. What it produced is appended
        // first, so the loop can go on with an empty buffer. Any other error (EILSEQ, EINVAL)
        // drops the partial output and returns nullopt.
        const std::size_t rc = iconv(cd.Get(), &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (rc != static_cast<std::size_t>(-1))
            continue;
        if (errno == E2BIG)
            continue;
        return std::nullopt;
    }
    return out;
}

// The code page as a table, built once from iconv: the UTF-8 form of every byte from 0x80
// and of every two-byte sequence (lead 0x81..0xFE, trail 0x40..0xFE); length 0 where iconv
// refuses the bytes. Bytes below 0x80 are ASCII.
class CGbkTable {
public:
    struct Char {
        std::uint8_t len = 0;
        char utf8[4] = {};
    };

    // pairs_ holds 126 leads × 191 trails = 24066 entries.
    CGbkTable() : pairs_(kLeads * kTrails)
    {
        CIconv cd("UTF-8", kStationCodePage);
        // When CP936 is not available, every length stays 0, so each non-ASCII byte later decodes
        // as U+FFFD.
        if (!cd.Valid())
            return; // no conversion available: every byte from 0x80 reads as junk
        for (unsigned b = 0x80; b <= 0xFF; ++b) {
            const char in[1] = {static_cast<char>(b)};
            single_[b - 0x80] = Decode(cd.Get(), in, 1);
        }
        for (unsigned lead = kFirstLead; lead < kFirstLead + kLeads; ++lead)
            for (unsigned trail = kFirstTrail; trail < kFirstTrail + kTrails; ++trail) {
                const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
                // Row-major index: lead 0x82 with trail 0x41 lands at 1*191 + 1 = 192.
                pairs_[(lead - kFirstLead) * kTrails + (trail - kFirstTrail)] = Decode(cd.Get(), in, 2);
            }
    }

    const Char& Single(std::uint8_t b) const { return single_[b - 0x80]; }
    // The character lead and trail make, or one of length 0.
    const Char& Pair(std::uint8_t lead, std::uint8_t trail) const
    {
        // A static of length 0, so a pair outside the ranges can be returned by reference like a
        // real entry.
        static const Char none;
        if (lead < kFirstLead || lead >= kFirstLead + kLeads || trail < kFirstTrail ||
            trail >= kFirstTrail + kTrails)
            return none;
        return pairs_[(lead - kFirstLead) * kTrails + (trail - kFirstTrail)];
    }

private:
    static constexpr unsigned kFirstLead = 0x81;
    static constexpr unsigned kLeads = 0xFE - 0x81 + 1;
    static constexpr unsigned kFirstTrail = 0x40;
    static constexpr unsigned kTrails = 0xFE - 0x40 + 1;

    // One character of exactly len input bytes, or length 0.
    static Char Decode(iconv_t cd, const char* bytes, std::size_t len)
    {
        Char c;
        char* in = const_cast<char*>(bytes);
        std::size_t inLeft = len;
        char* out = c.utf8;
        std::size_t outLeft = sizeof c.utf8;
        const std::size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
        // Resets the descriptor's state so that input iconv left half-read cannot affect the next
        // Decode, which reuses the same descriptor.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // Refused when iconv fails, leaves input unread (a lead byte with no trail, for one) or
        // writes nothing.
        if (rc == static_cast<std::size_t>(-1) || inLeft != 0 || outLeft == sizeof c.utf8)
            return Char();
        c.len = static_cast<std::uint8_t>(sizeof c.utf8 - outLeft);
        return c;
    }

    std::array<Char, 128> single_{};
    std::vector<Char> pairs_;
};

const CGbkTable& GbkTable()
{
    // A function-local static: the table is built on first use, and C++ guarantees that only one
    // thread builds it.
    static const CGbkTable table;
    return table;
}

// Length of the ASCII run starting at text[i].
std::size_t AsciiRun(std::string_view text, std::size_t i)
{
    std::size_t j = i;
    while (j < text.size() && static_cast<std::uint8_t>(text[j]) < 0x80)
        ++j;
    return j - i;
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not valid.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80)
        return 1;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // 0xC0 and 0xC1 are excluded because they can only start overlong two-byte forms. Leads from
    // 0xF5 up are excluded because they would exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const std::uint8_t b = byte(i + k);
        if ((b & 0xC0u) != 0x80u)
            return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Example: E0 80 80 builds cp 0, which is below 0x800, so it is rejected as overlong.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF)
        return 0;
    return len;
}

} // namespace

std::optional<std::string> GbkToUtf8(const std::string& gbk)
{
    std::string out;
    if (!AppendGbkAsUtf8(gbk, out))
        return std::nullopt;
    return out;
}

std::optional<std::string> Utf8ToGbk(const std::string& utf8)
{
    return Convert(kStationCodePage, "UTF-8", utf8);
}

bool AppendGbkAsUtf8(std::string_view gbk, std::string& out)
{
    const CGbkTable& table = GbkTable();
    // Reserves half as much again as the input, for two-byte characters growing to three UTF-8
    // bytes.
    out.reserve(out.size() + gbk.size() + gbk.size() / 2);
    bool valid = true;
    std::size_t i = 0;
    while (i < gbk.size()) {
        const std::size_t ascii = AsciiRun(gbk, i);
        if (ascii > 0) {
            out.append(gbk, i, ascii);
            i += ascii;
            continue;
        }
        const auto b = static_cast<std::uint8_t>(gbk[i]);
        // The pair is tried first, so a valid lead and trail always read as one character. Only
        // when they make no pair is the byte read alone. A byte that is neither becomes U+FFFD and
        // the next byte starts afresh, so a bad lead never swallows a valid trail.
        if (i + 1 < gbk.size()) {
            const auto& pair = table.Pair(b, static_cast<std::uint8_t>(gbk[i + 1]));
            if (pair.len > 0) {
                out.append(pair.utf8, pair.len);
                i += 2;
                continue;
            }
        }
        const auto& single = table.Single(b);
        if (single.len > 0) {
            out.append(single.utf8, single.len);
        } else {
            out += kReplacement;
            // Decoding goes on after a bad byte, so out is complete even when false is returned.
            valid = false;
        }
        ++i;
    }
    return valid;
}

bool IsValidGbk(std::string_view gbk)
{
    const CGbkTable& table = GbkTable();
    std::size_t i = 0;
    while (i < gbk.size()) {
        const auto b = static_cast<std::uint8_t>(gbk[i]);
        // Uses the same order as AppendGbkAsUtf8 (ASCII, then pair, then single), so this returns
        // true exactly when that function would replace nothing.
        if (b < 0x80) {
            ++i;
        } else if (i + 1 < gbk.size() &&
                   table.Pair(b, static_cast<std::uint8_t>(gbk[i + 1])).len > 0) {
            i += 2;
        } else if (table.Single(b).len > 0) {
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

std::string GbkToUtf8Lenient(const std::string& gbk)
{
    std::string out;
    // The validity result is dropped; junk bytes appear as U+FFFD in the text.
    AppendGbkAsUtf8(gbk, out);
    return out;
}

std::string Utf8Lenient(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t len = Utf8SequenceLength(text, i);
        // Only one byte is skipped. A cut E2 82 at the end therefore gives two U+FFFD: 0x82 alone
        // is not a valid lead either.
        if (len == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // Skips plain ASCII a run at a time before checking a multi-byte sequence.
        const std::size_t ascii = AsciiRun(text, i);
        if (ascii > 0) {
            i += ascii;
            continue;
        }
        const std::size_t len = Utf8SequenceLength(text, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}
