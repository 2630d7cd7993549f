/*
 * Writes and reads the job log as CSV: a record becomes one line of 15 fields ending in CRLF, and
 * a row becomes a record only with exactly 15 fields and a leading digit. The image list is packed
 * into one field and parsed back from the right, so names may hold blanks. ScanCsvRecord splits a
 * record into views, copying only fields that need unescaping into a deque; ReadCsvRecord turns
 * them into strings.
 */
#include "records/JobRecord.h"

#include <charconv>
#include <cstring>
#include <cstdio>

namespace {

constexpr std::size_t kColumns = 15;

void AppendField(std::string& line, std::string_view field)
{
    // Only fields holding a comma, quote or line break are quoted, each inner quote doubled: a"b
    // becomes "a""b".
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        line.append(field);
        return;
    }
    line += '"';
    for (char c : field) {
        if (c == '"')
            line += '"';
        line += c;
    }
    line += '"';
}

std::string Seconds(double seconds)
{
    char text[32];
    // Negative durations print as 0.0; 12.345 gives "12.3".
    std::snprintf(text, sizeof text, "%.1f", seconds < 0 ? 0.0 : seconds);
    return text;
}

bool ParseUnsigned(std::string_view text, std::uint64_t& value)
{
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12a" and "" fail, and a value too large for 64 bits fails
    // through the error code.
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::string CJobRecord::HeaderLine()
{
    return "开始时间,结束时间,主机,类型,方案,下载项,串口,RTU地址,MAC0,MAC1,Bootargs,镜像(名称 字节数 "
           "SHA-256),结果,失败步骤,用时(秒)";
}

std::string CJobRecord::ToCsvLine() const
{
    const std::string imagesText = ImagesText();
    const std::string seconds_ = Seconds(seconds);
    const std::string_view fields[kColumns] = {start,      end,  host,     kind,       plan,
                                               items,      serialPort, rtuAddress, mac0, mac1,
                                               bootargs,   imagesText, result, failingLine,
                                               seconds_};
    std::string line;
    line.reserve(256);
    for (std::size_t i = 0; i < kColumns; ++i) {
        if (i > 0)
            line += ',';
        AppendField(line, fields[i]);
    }
    // Every line ends in CRLF, the last included, which the reader needs since it rejects a row
    // with no line end.
    line += "\r\n";
    return line;
}

bool CJobRecord::FromFields(const std::vector<std::string>& fields)
{
    if (fields.size() != kColumns)
        return false;
    // The header line names the columns; a row starts with a time.
    if (fields[0].empty() || fields[0][0] < '0' || fields[0][0] > '9')
        return false;
    start = fields[0];
    end = fields[1];
    host = fields[2];
    kind = fields[3];
    plan = fields[4];
    items = fields[5];
    serialPort = fields[6];
    rtuAddress = fields[7];
    mac0 = fields[8];
    mac1 = fields[9];
    bootargs = fields[10];
    images = ParseImages(fields[11]);
    result = fields[12];
    failingLine = fields[13];
    // strtod gives 0 for a field that is not a number, so a bad duration does not reject the row.
    seconds = std::strtod(fields[14].c_str(), nullptr);
    return true;
}

std::vector<MacOctets> CJobRecord::SentMacs() const
{
    std::vector<MacOctets> macs;
    // Empty and unparsable MAC fields are skipped, so the result holds zero, one or two addresses.
    for (const std::string* text : {&mac0, &mac1}) {
        MacOctets octets{};
        if (!text->empty() && ParseMacText(*text, MacColons::Collapsed, octets))
            macs.push_back(octets);
    }
    return macs;
}

bool CJobRecord::Sent(const MacOctets& mac) const
{
    for (const std::string* text : {&mac0, &mac1}) {
        MacOctets octets{};
        if (!text->empty() && ParseMacText(*text, MacColons::Collapsed, octets) && octets == mac)
            return true;
    }
    return false;
}

std::string CJobRecord::ImagesText() const
{
    std::string text;
    for (const RecordImage& image : images) {
        if (!text.empty())
            text += "; ";
        // A missing digest is written as "-", which ParseImages turns back into an empty digest.
        text += image.name + " " + std::to_string(image.size) + " " +
                (image.sha256.empty() ? "-" : image.sha256);
    }
    return text;
}

std::vector<RecordImage> CJobRecord::ParseImages(std::string_view text)
{
    // "name size sha256" entries separated by "; "; a name may hold blanks, so size and
    // digest are the last two words of an entry.
    std::vector<RecordImage> images;
    while (!text.empty()) {
        std::size_t cut = text.find("; ");
        std::string_view entry = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 2);
        const std::size_t b = entry.rfind(' ');
        // b is the last blank and a the one before it: "my app 1024 ab12" gives name "my app",
        // size 1024, digest "ab12".
        const std::size_t a = b == std::string_view::npos || b == 0 ? std::string_view::npos
                                                                     : entry.rfind(' ', b - 1);
        RecordImage image;
        // With fewer than two blanks or a non-numeric size, the whole entry is kept as the name
        // and no digest is set.
        if (a == std::string_view::npos || !ParseUnsigned(entry.substr(a + 1, b - a - 1), image.size)) {
            image.name = std::string(entry);
        } else {
            image.name = std::string(entry.substr(0, a));
            const std::string_view digest = entry.substr(b + 1);
            image.sha256 = digest == "-" ? std::string() : std::string(digest);
        }
        images.push_back(std::move(image));
    }
    return images;
}

bool ScanCsvRecord(std::string_view text, std::size_t& pos, std::vector<std::string_view>& fields,
                   std::deque<std::string>& store)
{
    fields.clear();
    store.clear();
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    // pos moves past the line end only on success; a false result leaves it unchanged.
    const char* at = begin + pos;
    while (true) {
        if (at < end && *at == '"') {
            // Quoted: up to the quote that is not doubled; doubled quotes make a copy.
            const char* inner = ++at;
            std::string* copy = nullptr;
            while (true) {
                const char* quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
                if (quote == nullptr)
                    return false; // torn inside a quoted field
                if (quote + 1 < end && quote[1] == '"') {
                    // The first doubled quote starts a copy; the deque keeps earlier copies at
                    // fixed addresses as more are added, so views into them stay valid.
                    if (copy == nullptr)
                        copy = &store.emplace_back();
                    // Copies through the first quote of a pair and skips the second: "a""b" gives
                    // a" then b.
                    copy->append(inner, quote + 1);
                    at = inner = quote + 2;
                    continue;
                }
                if (copy != nullptr)
                    copy->append(inner, quote);
                at = quote + 1;
                if (copy == nullptr)
                    fields.emplace_back(inner, static_cast<std::size_t>(quote - inner));
                break;
            }
            // Anything between the closing quote and the separator is kept, as spreadsheets do.
            const char* stop = at;
            while (stop < end && *stop != ',' && *stop != '\r' && *stop != '\n')
                ++stop;
            if (stop == end)
                return false;
            if (stop != at) {
                if (copy == nullptr) {
                    // Text after the closing quote forces a copy of the field read so far: "ab"cd
                    // gives abcd.
                    copy = &store.emplace_back(fields.back());
                    fields.pop_back();
                }
                copy->append(at, stop);
            }
            if (copy != nullptr)
                fields.emplace_back(*copy);
            at = stop;
        } else {
            const char* stop = at;
            while (stop < end && *stop != ',' && *stop != '\r' && *stop != '\n')
                ++stop;
            if (stop == end)
                return false; // no line end: the last line is torn
            fields.emplace_back(at, static_cast<std::size_t>(stop - at));
            at = stop;
        }
        // Both branches return false on reaching end, so at points at a comma or line-end
        // character here.
        if (*at == ',') {
            ++at;
            continue;
        }
        // A line end: "\r\n", or "\n" alone; a "\r" must be followed by its "\n".
        if (*at == '\r') {
            if (at + 1 >= end)
                return false;
            if (at[1] == '\n')
                ++at;
        }
        pos = static_cast<std::size_t>(at + 1 - begin);
        return true;
    }
}

bool ReadCsvRecord(std::string_view text, std::size_t& pos, std::vector<std::string>& fields)
{
    std::vector<std::string_view> views;
    std::deque<std::string> store;
    if (!ScanCsvRecord(text, pos, views, store))
        return false;
    // Copies each view, so the fields outlive store and the text.
    fields.assign(views.begin(), views.end());
    return true;
}
