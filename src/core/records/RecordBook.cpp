/*
 * Stores job rows in one CSV file per month and reads them back with filters. Append locks the
 * month's file, writes the byte-order mark and header into an empty file, adds the row in a single
 * write, cuts back a short write, and syncs. Read takes the files named like YYYY-MM.csv, skips
 * months before the filter's since, and scans each one record by record. Passes checks the raw
 * field views before any CJobRecord is built, and SentMacs and LastSuccessWith are built on Read.
 * Start times are compared as text, which matches time order because the format has fixed width.
 */
#include "records/RecordBook.h"

#include "config/Config.h"
#include "config/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string Reason(int error)
{
    // The C library's text for the errno value.
    return std::strerror(error);
}

// "YYYY-MM.csv"
bool IsMonthFile(const std::string& name)
{
    // Only the shape is checked: the month digits are not range-checked, so "9999-99.csv" passes,
    // while a name of 10 or 12 characters fails.
    if (name.size() != 11 || name.compare(7, 4, ".csv") != 0 || name[4] != '-')
        return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6})
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

std::string ReadWhole(const std::string& path)
{
    // Any failure gives an empty string, so an unreadable month reads as having no rows.
    CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0)
        return {};
    // The buffer is sized from fstat. Bytes appended after that are not read, and a file that
    // shrank is cut to what was read.
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // Bounded: each pass reads more, or ends at the end of the file or an error.
    while (got < data.size()) {
        const ssize_t n = ::read(fd.Get(), data.data() + got, data.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

bool SameMacField(std::string_view text, const MacOctets& mac)
{
    // The longest spelling of an address with single colons: 17 characters; anything longer is
    // read the slow way (runs of colons).
    if (text.empty() || text.size() > 64)
        return false;
    // Most rows hold other addresses: their last octet differs, which is cheap to see.
    const std::size_t colon = text.find_last_of(':');
    // This shortcut applies only when one or two characters follow the last colon. A non-hex
    // character there rejects the field at once. Example: for an address whose last octet is 0x5A,
    // a field ending ":5b" gives 0x5B and is rejected without the full parse.
    if (colon != std::string_view::npos && colon + 1 < text.size() && text.size() - colon - 1 <= 2) {
        unsigned last = 0;
        for (char c : text.substr(colon + 1)) {
            const int digit = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            last = last * 16 + static_cast<unsigned>(digit);
        }
        if (last != mac[5])
            return false;
    }
    MacOctets octets{};
    // Only a field that parses and equals mac in every octet matches.
    return ParseMacText(std::string(text), MacColons::Collapsed, octets) && octets == mac;
}

// Field positions of the columns a filter looks at.
constexpr std::size_t kStart = 0;
// These follow the order of CJobRecord's fields as written: start 0, plan 4, mac0 8, mac1 9,
// result 12.
constexpr std::size_t kPlan = 4;
constexpr std::size_t kMac0 = 8;
constexpr std::size_t kMac1 = 9;
constexpr std::size_t kResult = 12;

bool Passes(const std::vector<std::string_view>& fields, const RecordFilter& filter, const std::string& since)
{
    // A line with fewer than 13 fields, such as a short foreign line, never passes.
    if (fields.size() <= kResult)
        return false;
    // This is a text comparison. A since of "YYYY-MM-DD" admits every row of that day, because a
    // longer string with the same prefix sorts after it.
    if (!since.empty() && fields[kStart] < since)
        return false;
    if (!filter.plan.empty() && fields[kPlan] != filter.plan)
        return false;
    if (filter.succeededOnly && fields[kResult] != CJobRecord::kSucceeded)
        return false;
    // With no address filter, the other checks decide. With both mac and anyMac, a row passes if
    // either column holds mac or any address in anyMac.
    if (!filter.mac && filter.anyMac.empty())
        return true;
    auto sent = [&](const MacOctets& mac) {
        return SameMacField(fields[kMac0], mac) || SameMacField(fields[kMac1], mac);
    };
    if (filter.mac && sent(*filter.mac))
        return true;
    return std::any_of(filter.anyMac.begin(), filter.anyMac.end(), sent);
}

} // namespace

CRecordBook::CRecordBook(std::string folder) : folder_(folder.empty() ? RecordsFolder() : std::move(folder)) {}

std::string CRecordBook::RecordsFolder()
{
    return ProgramDir() + "/records";
}

std::string CRecordBook::FileFor(const std::string& start) const
{
    // A start shorter than 7 characters falls back to the current month.
    const std::string month = start.size() >= 7 ? start.substr(0, 7) : Now().substr(0, 7);
    return folder_ + "/" + month + ".csv";
}

std::string CRecordBook::Now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills local itself instead of a shared static buffer, so concurrent calls do not
    // interfere.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

int CRecordBook::Append(const CJobRecord& row, std::string& error) const
{
    std::error_code ec;
    // The error is ignored; if the folder is missing, the open below fails and reports it.
    std::filesystem::create_directories(folder_, ec);
    const std::string path = FileFor(row.start);
    // With O_APPEND every write lands at the current end of the file.
    CUniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.Get() < 0) {
        error = path + ": " + Reason(errno);
        return 0;
    }
    // One writer at a time (a window and kelvane-cli may share the station folder), so the
    // size read here is the size the row is appended to.
    if (::flock(fd.Get(), LOCK_EX) != 0) {
        error = path + ": " + Reason(errno);
        return 0;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        error = path + ": " + Reason(errno);
        return 0;
    }
    std::string data;
    // Size 0 means a new or emptied file, which gets the byte-order mark and header line before
    // the row.
    if (st.st_size == 0) {
        data.append(kBom);
        data += CJobRecord::HeaderLine() + "\r\n";
    }
    data += row.ToCsvLine();

    const ssize_t written = ::write(fd.Get(), data.data(), data.size());
    if (written != static_cast<ssize_t>(data.size())) {
        // A short write sets no errno, so it is reported as a full disk.
        const int cause = written < 0 ? errno : ENOSPC;
        // Whatever part of the row reached the file goes again: the rows before it stay whole.
        if (::ftruncate(fd.Get(), st.st_size) != 0) {
            error = path + ": " + Reason(cause) + "; " + Reason(errno);
            return 0;
        }
        error = path + ": " + Reason(cause);
        return 0;
    }
    if (::fsync(fd.Get()) != 0) {
        error = path + ": " + Reason(errno);
        return 0;
    }
    if (st.st_size == 0) {
        // A new file: its name is made durable too.
        CUniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A failed directory sync is ignored; the row itself is already synced.
        if (dir.Get() >= 0)
            ::fsync(dir.Get());
    }
    return 1;
}

std::vector<CJobRecord> CRecordBook::Read(const RecordFilter& filter) const
{
    std::string since = filter.since;
    // Turns "YYYY-MM-DDTHH:MM" into the rows' spaced form so text comparison works.
    std::replace(since.begin(), since.end(), 'T', ' ');
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsMonthFile(name))
            continue;
        // A month before the one asked for holds no row of interest.
        if (since.size() >= 7 && name.compare(0, 7, since, 0, 7) < 0)
            continue;
        names.push_back(name);
    }
    // Sorted names are in time order because the names have fixed width.
    std::sort(names.begin(), names.end());

    std::vector<CJobRecord> rows;
    std::vector<std::string_view> fields;
    std::deque<std::string> store;
    for (const std::string& name : names) {
        const std::string data = ReadWhole(folder_ + "/" + name);
        std::string_view text(data);
        std::size_t pos = text.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
        // A record that does not end (a torn last line) ends the file.
        while (pos < text.size() && ScanCsvRecord(text, pos, fields, store)) {
            if (!Passes(fields, filter, since))
                continue;
            CJobRecord row;
            // Only passing rows are copied into strings.
            if (row.FromFields(std::vector<std::string>(fields.begin(), fields.end())))
                rows.push_back(std::move(row));
        }
    }
    return rows;
}

std::vector<MacOctets> CRecordBook::SentMacs() const
{
    std::vector<MacOctets> macs;
    // Reads every row without a filter. The result is sorted by octet value, not by time, with
    // duplicates removed.
    for (const CJobRecord& row : Read()) {
        const std::vector<MacOctets> sent = row.SentMacs();
        macs.insert(macs.end(), sent.begin(), sent.end());
    }
    std::sort(macs.begin(), macs.end());
    macs.erase(std::unique(macs.begin(), macs.end()), macs.end());
    return macs;
}

std::optional<CJobRecord> CRecordBook::LastSuccessWith(const MacOctets& mac) const
{
    RecordFilter filter;
    filter.mac = mac;
    filter.succeededOnly = true;
    std::vector<CJobRecord> rows = Read(filter);
    if (rows.empty())
        return std::nullopt;
    // Rows come in file order, so the last one is the last matching line of the newest month file.
    return std::move(rows.back());
}
