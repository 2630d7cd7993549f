// kelvane-cli records [--mac ADDR] [--since DATE] [--plan NAME] [--csv]: the rows of the
// station's records that pass the filters, oldest first, so "which board got this MAC?" is
// one command.
#include "CliOptions.h"
#include "Commands.h"
#include "config/MacText.h"
#include "records/RecordBook.h"

#include <cstdio>
#include <optional>
#include <cstring>
#include <string>

namespace {

// Handed to ParseOrExit as the usage text; the exit codes it lists are the ones RunRecords returns
// itself: 2 for a malformed --mac or --since, 1 when no row passes, 0 otherwise.
const char* const kRecordsUsage =
    "用法: kelvane-cli records [--mac ADDR] [--since DATE] [--plan NAME] [--csv]\n"
    "\n"
    "列出站点目录下 records/ 中每次下载、Loader 下载和程序更新的记录，最早的在前。\n"
    "  --mac ADDR     只列出写入过该 MAC 地址的记录 (按数值比较，大小写、前导 0 不计)\n"
    "  --since DATE   只列出此后开始的记录，DATE 为 YYYY-MM-DD 或 \"YYYY-MM-DD HH:MM[:SS]\"\n"
    "  --plan NAME    只列出该下载方案的记录\n"
    "  --csv          按记录文件的格式 (CSV，含列名) 输出整行\n"
    "有记录时退出码 0，没有记录时 1，参数错误时 2。\n";

// True when `count` ASCII digits start at `at`; a position past the end counts as a failure, not a
// read out of range, so callers can test fixed offsets without checking the length first. Example:
// Digits("12a", 0, 3) fails at index 2.
bool Digits(const std::string& text, std::size_t at, std::size_t count)
{
    for (std::size_t i = at; i < at + count; ++i)
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// "YYYY-MM-DD", optionally followed by " HH:MM" or " HH:MM:SS" ("T" may stand for the blank).
bool IsDate(std::string text)
{
    // The text is a copy, so turning the 'T' into a blank here leaves the caller's string, which
    // becomes filter.since, unchanged.
    if (text.size() > 10 && text[10] == 'T')
        text[10] = ' ';
    // Only the shape is checked: digits and separators at fixed offsets, with no range check on
    // the numbers.
    const bool day = Digits(text, 0, 4) && text[4] == '-' && Digits(text, 5, 2) && text[7] == '-' &&
                     Digits(text, 8, 2);
    if (!day)
        return false;
    if (text.size() == 10)
        return true;
    const bool minute = text.size() >= 16 && text[10] == ' ' && Digits(text, 11, 2) && text[13] == ':' &&
                        Digits(text, 14, 2);
    if (!minute)
        return false;
    // The whole text must be exactly 16 or 19 characters, so any trailing text after the minutes
    // or seconds is refused.
    return text.size() == 16 || (text.size() == 19 && text[16] == ':' && Digits(text, 17, 2));
}

// Joins the two MAC fields with one blank, leaving out an empty one, and gives "-" when both are
// empty so the column never disappears from the line.
std::string Macs(const CJobRecord& row)
{
    std::string text = row.mac0;
    if (!row.mac1.empty())
        text += (text.empty() ? "" : " ") + row.mac1;
    return text.empty() ? "-" : text;
}

void PrintRow(const CJobRecord& row)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f秒", row.seconds);
    std::string line = row.start + "  " + row.kind + "  " + row.result + "  方案 " +
                       (row.plan.empty() ? "-" : row.plan) + "  MAC " + Macs(row) + "  串口 " +
                       (row.serialPort.empty() ? "-" : row.serialPort);
    if (!row.rtuAddress.empty())
        line += "  RTU " + row.rtuAddress;
    line += "  主机 " + (row.host.empty() ? std::string("-") : row.host) + "  " + seconds;
    if (!row.failingLine.empty())
        line += "  失败步骤: " + row.failingLine;
    // One row, one line: line breaks inside a field would split it.
    for (char& c : line)
        if (c == '\r' || c == '\n')
            c = ' ';
    std::printf("%s\n", line.c_str());
}

} // namespace

// Both filters are checked before CRecordBook is created and read, so a bad argument exits with 2
// before any record is read.
int RunRecords(int argc, char** argv)
{
    CCliOptions options("records", {{"--mac", true}, {"--since", true}, {"--plan", true}, {"--csv", false}});
    if (const std::optional<int> exit = options.ParseOrExit(argc, argv, kRecordsUsage))
        return *exit;
    RecordFilter filter;
    const bool csv = options.Has("--csv");
    if (options.Has("--mac")) {
        const std::string value = options.Value("--mac", "");
        MacOctets octets{};
        // The address is kept as octets, so the filter compares values rather than spellings.
        if (!ParseMacText(value, MacColons::Collapsed, octets)) {
            std::fprintf(stderr, "MAC 地址格式不对: %s，应为以冒号分隔的六组十六进制数\n", value.c_str());
            return 2;
        }
        filter.mac = octets;
    }
    if (options.Has("--since")) {
        filter.since = options.Value("--since", "");
        if (!IsDate(filter.since)) {
            std::fprintf(stderr, "日期格式不对: %s，应为 YYYY-MM-DD 或 \"YYYY-MM-DD HH:MM\"\n", filter.since.c_str());
            return 2;
        }
    }
    filter.plan = options.Value("--plan", "");

    const CRecordBook book;
    const std::vector<CJobRecord> rows = book.Read(filter);
    if (csv) {
        std::printf("%s\r\n", CJobRecord::HeaderLine().c_str());
        // fputs adds no line break, so each row goes out exactly as ToCsvLine returns it, after a
        // header line that ends in CRLF.
        for (const CJobRecord& row : rows)
            std::fputs(row.ToCsvLine().c_str(), stdout);
    } else {
        for (const CJobRecord& row : rows)
            PrintRow(row);
        // The count and folder go to standard error, so standard output holds only the rows.
        std::fprintf(stderr, "共 %zu 条记录 (%s)\n", rows.size(), book.Folder().c_str());
    }
    std::fflush(stdout);
    return rows.empty() ? 1 : 0;
}
