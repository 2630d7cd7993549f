/*
 * Builds one job's record row while the job runs and appends it to the month's file through
 * CRecordBook when the job ends. Begin resets the row, takes the start time and starts a steady
 * clock. UsePlan, Command, Image and File then fill in the plan, addresses, boot arguments and
 * images, while Line keeps track of the failing step. Finish stamps the result, end time and
 * duration, then appends the row. Command, Image, File and Line do nothing unless a row is active,
 * and Finish clears that flag, so calls after Finish are ignored until the next Begin.
 */
#include "records/JobRecorder.h"

#include "config/UniqueFd.h"
#include "records/RecordBook.h"

#include <array>
#include <utility>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// On an error the host column is left empty.
std::string HostName()
{
    std::array<char, 256> name{};
    // Passing one byte less than the buffer keeps the last byte of the zero-filled array as a
    // terminator, even when a long name is cut short.
    if (::gethostname(name.data(), name.size() - 1) != 0)
        return {};
    return name.data();
}

// The text of a log line without its line ends and surrounding blanks.
std::string Trimmed(const std::string& text)
{
    // Example: " ok\r\n" gives "ok", and text of only blanks gives an empty string.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The rest of a command line after prefix, without its line end; false when it does not
// start with prefix.
bool After(const std::string& line, std::string_view prefix, std::string& value)
{
    // If prefix is longer than line, the comparison is simply unequal, so short lines give false.
    // Example: "setenv ethaddr X\r\n" with prefix "setenv ethaddr " sets value to "X".
    if (line.compare(0, prefix.size(), prefix) != 0)
        return false;
    value = line.substr(prefix.size());
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return true;
}

} // namespace

void CJobRecorder::UsePlan(std::shared_ptr<const PlanSnapshot> plan)
{
    // Call this after Begin, which sets the kind tested below and clears any earlier plan. A null
    // plan only drops the stored plan and leaves the row's plan name and address as they were.
    plan_ = std::move(plan);
    if (!plan_)
        return;
    row_.plan = plan_->plan.name;
    // Only a download row records the RTU address; when the plan has none, a fixed default address
    // is written.
    if (row_.kind == CJobRecord::kDownload)
        row_.rtuAddress = plan_->rtuIp.empty() ? "192.168.100.128" : plan_->rtuIp;
}

void CJobRecorder::Command(const std::string& line)
{
    if (!active_)
        return;
    std::string value;
    // A repeated setenv overwrites the earlier value, so the row keeps the last address or boot
    // arguments the board was given.
    if (After(line, "setenv ethaddr ", value)) {
        row_.mac0 = value;
    } else if (After(line, "setenv eth1addr ", value)) {
        row_.mac1 = value;
    } else if (After(line, "setenv bootargs ", value)) {
        row_.bootargs = value;
    } else if (After(line, "tftp ", value) && plan_) {
        // The image name is the last blank-separated word. For "tftp ADDR boot.img" the value is
        // "ADDR boot.img", and "boot.img" is looked up in the plan. A tftp line with no blank
        // after the prefix records nothing.
        const std::size_t blank = value.rfind(' ');
        if (blank != std::string::npos)
            Image(plan_->Image(value.substr(blank + 1)));
    }
}

void CJobRecorder::Image(const PlanImage& image)
{
    // A name already in the row is skipped, so an image fetched twice is listed once.
    if (!active_ || image.key.empty())
        return;
    for (const RecordImage& known : row_.images)
        if (known.name == image.key)
            return;
    row_.images.push_back({image.key, image.size, image.sha256});
}

void CJobRecorder::File(const std::string& name, const std::string& path)
{
    if (!active_)
        return;
    // Unlike Image, names are not checked for duplicates. Size stays 0 and the hash stays empty
    // when the file cannot be opened, is not a regular file, or a read fails.
    RecordImage image{name, 0, {}};
    // Only a regular file is read: opening a FIFO or a device must never hold up the job.
    const CUniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const int fd = file.Get();
    if (fd >= 0) {
        struct stat st {};
        std::string bytes;
        bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (whole) {
            // The size is only a capacity hint; the loop reads until end of file, so the hash and
            // size cover the bytes actually read.
            bytes.reserve(static_cast<std::size_t>(st.st_size));
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n == 0)
                    break;
                if (n < 0) {
                    // An interrupted read is retried; any other error drops the size and hash.
                    if (errno == EINTR)
                        continue;
                    whole = false;
                    break;
                }
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (whole) {
            image.size = bytes.size();
            image.sha256 = Sha256Hex(bytes);
        }
    }
    row_.images.push_back(std::move(image));
}

void CJobRecorder::Begin(const char* kind)
{
    // Everything from a previous job is discarded, including an unfinished row, which is never
    // written.
    row_ = CJobRecord{};
    plan_.reset();
    row_.kind = kind;
    row_.start = CRecordBook::Now();
    row_.host = HostName();
    folder_ = CRecordBook::RecordsFolder();
    // The wall-clock start goes into the row, while the steady clock measures the duration, so
    // clock changes do not skew the seconds column.
    started_ = std::chrono::steady_clock::now();
    failureLine_.clear();
    lastLine_.clear();
    held_ = false;
    active_ = true;
}

std::string CJobRecorder::DownloadItems(int bootLoader, int linuxKernel, int fileSystem, int bootargs,
                                        int test)
{
    std::string items;
    const std::pair<int, const char*> flags[] = {{bootLoader, "BootLoader"},
                                                 {linuxKernel, "Linux-Kernel"},
                                                 {fileSystem, "FileSystem"},
                                                 {bootargs, "Bootargs"},
                                                 {test, "Test"}};
    for (const auto& [flag, name] : flags) {
        // Only a flag of exactly 1 counts, and the order is fixed. Example: (1,0,1,0,0) gives
        // "BootLoader,FileSystem", and all zeros give an empty string.
        if (flag != 1)
            continue;
        if (!items.empty())
            items += ',';
        items += name;
    }
    return items;
}

bool CJobRecorder::IsFailureLine(const std::string& line)
{
    // Plain case-sensitive substring search: "error" in lower case does not count, and " NG" needs
    // a blank before it.
    for (const char* word : {"失败", "Failed", "Error", " NG", "不完整", "太大", "太长", "不是可用", "超时"})
        if (line.find(word) != std::string::npos)
            return true;
    return false;
}

void CJobRecorder::Line(const std::string& text)
{
    // After HoldFailingLine, both the failure line and the last line stay frozen.
    if (!active_ || held_)
        return;
    // A log text may carry several lines.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = Trimmed(text.substr(at, end - at));
        // Skips the '\n'. When no newline is left, end is the text size, so at moves past it and
        // the loop ends.
        at = end + 1;
        // The console's "->" marks a step's line; in a spreadsheet a cell starting with "-"
        // would be read as a formula.
        if (line.rfind("->", 0) == 0)
            line = Trimmed(line.substr(2));
        if (line.empty())
            continue;
        // A later failure line replaces an earlier one, so the last failure wins.
        if (IsFailureLine(line))
            failureLine_ = line;
        lastLine_ = std::move(line);
    }
}

std::string CJobRecorder::Finish(const char* result)
{
    if (!active_)
        return {};
    // The flag is cleared first, so a second Finish returns empty without writing again.
    active_ = false;
    row_.result = result;
    row_.end = CRecordBook::Now();
    row_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Only a failed row gets a failing line; a stopped or successful row leaves it empty.
    if (row_.result == CJobRecord::kFailed)
        row_.failingLine = failureLine_.empty() ? lastLine_ : failureLine_;
    plan_.reset();
    std::string error;
    // Append returns 1 only when the row is written. On failure the row is not retried, and the
    // returned line carries Append's reason.
    if (CRecordBook(folder_).Append(row_, error) == 1)
        return {};
    return "->本次记录未能写入(" + error + ")，请检查记录文件夹是否可写、磁盘是否已满\r\n";
}
