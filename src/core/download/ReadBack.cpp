#include "download/ReadBack.h"

#include "download/Download.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace {

std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    void SkipBlanks()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t'))
            ++pos_;
    }
    // The word (ASCII letters in either case) and at least one blank after it when blankAfter.
    bool Take(std::string_view word, bool blankAfter)
    {
        SkipBlanks();
        if (text_.size() - pos_ < word.size())
            return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = text_[pos_ + i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i])
                return false;
        }
        pos_ += word.size();
        if (!blankAfter)
            return true;
        const std::size_t before = pos_;
        SkipBlanks();
        return pos_ > before;
    }
    // A hexadecimal number of 1 to 16 digits, with or without 0x, that fits 32 bits.
    bool Hex(std::uint32_t& value)
    {
        SkipBlanks();
        if (text_.size() - pos_ > 2 && text_[pos_] == '0' && (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X'))
            pos_ += 2;
        std::uint64_t v = 0;
        std::size_t digits = 0;
        for (; pos_ < text_.size() && digits <= 16; ++pos_, ++digits) {
            const char c = text_[pos_];
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0)
                break;
            v = (v << 4) | static_cast<std::uint64_t>(d);
        }
        if (digits == 0 || digits > 16 || v > 0xFFFFFFFFu)
            return false;
        if (pos_ < text_.size() && text_[pos_] != ' ' && text_[pos_] != '\t' && text_[pos_] != '\r')
            return false; // a number runs into other text
        value = static_cast<std::uint32_t>(v);
        return true;
    }
    bool AtLineEnd()
    {
        SkipBlanks();
        return pos_ == text_.size() || (text_[pos_] == '\r' && pos_ + 1 == text_.size());
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// One line "... crc32 for FIRST ... LAST ==> SUM".
std::optional<BoardCrc> ParseLine(std::string_view line)
{
    // The answer may follow other text on its line (an echo, a stray message): try each
    // place a "crc32" may start.
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] != 'c' && line[at] != 'C')
            continue;
        Cursor c(line.substr(at));
        BoardCrc answer;
        if (c.Take("crc32", true) && c.Take("for", true) && c.Hex(answer.first) && c.Take("...", false) &&
            c.Hex(answer.last) && c.Take("==>", false) && c.Hex(answer.crc) && c.AtLineEnd())
            return answer;
    }
    return std::nullopt;
}

} // namespace

std::optional<BoardCrc> ParseCrc32Answer(std::string_view text)
{
    std::optional<BoardCrc> found;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (auto answer = ParseLine(text.substr(start, end - start)))
            found = answer;
        start = end + 1;
    }
    return found;
}

std::uint32_t Crc32Of(std::string_view data)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt per call.
    constexpr std::size_t kPiece = 1u << 30;
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(kPiece, data.size() - done);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done), static_cast<uInt>(n));
        done += n;
    }
    return static_cast<std::uint32_t>(crc);
}

std::string Crc32Text(std::uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

std::optional<ReadBackRegion> ReadBackRegionOf(std::string_view key)
{
    struct Entry {
        std::string_view key;
        ReadBackRegion region;
    };
    // The addresses the stages copy each image to.
    static constexpr Entry kRegions[] = {{"flashboot.bin", {0x10000000, false}},
                                         {"u-boot.bin", {0x10020000, false}},
                                         {"zImage", {0x10100000, false}},
                                         {"target.img", {0x10400000, false}},
                                         {"test.bin", {0x80000, true}}};
    for (const Entry& entry : kRegions) {
        if (entry.key == key)
            return entry.region;
    }
    return std::nullopt;
}

// The lines below start on a line of their own: the board's last text may end mid-line
// ("Copy to Flash... ").
int CDownload::CheckReadBackCommand()
{
    // A harmless sum of four bytes of RAM: a boot loader built without the command says so
    // before the first image is written, so the flash is never left half written for it.
    const int sent = Send("crc32 " + Hex(Board::kRamLoadAddress) + " 4\n");
    if (sent >= 1 && ParseCrc32Answer(console_.LastCommandOutput()))
        return 1;
    if (sent == 0)
        return 0; // stopped, or the dialogue has said why the command did not finish
    if (console_.LastCommandOutput().find("Unknown command") != std::string::npos)
        Log("\r\n->RTU 的 U-Boot 没有 crc32 命令，无法校验写入的镜像；请升级 U-Boot，或在方案中关闭校验(verify=0)\r\n");
    else
        Log("\r\n->RTU 没有正确回答 crc32 命令，无法校验写入的镜像；请检查串口后重新下载，或在方案中关闭校验(verify=0)\r\n");
    return 0;
}

int CDownload::VerifyImage(const char* key, std::uint32_t copyLength)
{
    const PlanImage& image = Plan().Image(key);
    const std::optional<ReadBackRegion> region = ReadBackRegionOf(key);
    if (!region || !image.bytes || image.size > 0xFFFFFFFFu) {
        Log(std::string("\r\n->") + key + " 无法校验: 没有读到镜像文件，请重新下载\r\n");
        return 0;
    }
    // The sum covers the image's own bytes: a rounded copy carries RAM contents past its end.
    const auto size = static_cast<std::uint32_t>(image.size);
    std::uint32_t address = region->address;
    if (region->nand) {
        if (Send("nand read 0x" + Hex(kReadBackRam) + " 0x" + Hex(region->address) + " 0x" + Hex(copyLength) +
                 "\n") < 1) {
            if (!Stopped())
                Log(std::string("\r\n->") + key + " 校验失败: 无法从 NAND 读回，请重新下载\r\n");
            return 0;
        }
        address = kReadBackRam;
    }
    const int sent = Send("crc32 " + Hex(address) + " " + Hex(size) + "\n");
    if (sent == 0)
        return 0;
    const std::optional<BoardCrc> answer = sent >= 1 ? ParseCrc32Answer(console_.LastCommandOutput()) : std::nullopt;
    if (!answer || answer->first != address || answer->last != address + size - 1) {
        Log(std::string("\r\n->") + key + " 校验失败: 读不出 RTU 的 CRC32 应答，请重新下载\r\n");
        return 0;
    }
    const std::uint32_t expected = Crc32Of(*image.bytes);
    if (answer->crc != expected) {
        Log(std::string("\r\n->") + key + " 校验失败: flash 中的 CRC32 为 " + Crc32Text(answer->crc) + "，文件的为 " +
            Crc32Text(expected) + "，请重新下载；仍不一致请检查或更换该 RTU 的 flash\r\n");
        return 0;
    }
    Log(std::string("\r\n->") + key + " 校验通过 (CRC32 " + Crc32Text(expected) + ")\r\n");
    return 1;
}
