// The station's records: rows that survive a spreadsheet's worth of awkward text, whole rows
// only after a kill or a full disk, and the look-ups by MAC address, date and plan.
#include "records/JobRecorder.h"
#include "records/RecordBook.h"
#include "records/ReusedMacs.h"

#include "ScratchDir.h"
#include "StationDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The UTF-8 byte order mark; every month file the book makes must start with it exactly once, and
// AllRecords refuses data without it.
const std::string kBom = "\xEF\xBB\xBF";

// A complete successful download row where only the start varies. The start's month picks the
// file, as the month test shows, so the default start puts every row of a test into one file that
// later tests read by name.
CJobRecord SampleRow(const std::string& start = "2026-12-16 09:30:00")
{
    CJobRecord row;
    row.start = start;
    row.end = "2026-12-16 09:31:05";
    row.host = "line-3";
    row.kind = CJobRecord::kDownload;
    row.plan = "RTU-A";
    row.items = "BootLoader,Linux-Kernel,FileSystem,Bootargs";
    row.serialPort = "/dev/ttyUSB0";
    row.rtuAddress = "192.168.100.128";
    row.mac0 = "02:4B:56:00:00:01";
    row.mac1 = "02:4B:56:00:00:02";
    row.bootargs = "console=ttyS0,115200 mem=64M";
    // Two images whose 64-character digest strings have the length of a hex SHA-256, so the images
    // column carries a name, a size and a digest for each.
    row.images = {{"u-boot.bin", 204800, std::string(64, 'a')}, {"zImage", 2300000, std::string(64, 'b')}};
    row.result = CJobRecord::kSucceeded;
    row.seconds = 65.2;
    return row;
}

std::string ReadFile(const std::filesystem::path& path)
{
    // Binary mode keeps the mark and every CR LF byte exactly as the book wrote them.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// Every record of a file, as fields; false when a record does not parse or the file does not
// end with a whole line.
bool AllRecords(const std::string& data, std::vector<std::vector<std::string>>& records)
{
    std::string_view text(data);
    if (text.substr(0, kBom.size()) != kBom)
        return false;
    std::size_t pos = kBom.size();
    std::vector<std::string> fields;
    // ReadCsvRecord moves pos past each record it parses, so the loop ends cleanly only when the
    // last record stops at the exact end of the data; records[0] is the column-name line.
    while (pos < text.size()) {
        if (!ReadCsvRecord(text, pos, fields))
            return false;
        records.push_back(fields);
    }
    return true;
}

MacOctets Mac(const char* text)
{
    MacOctets octets{};
    // The collapsed spelling accepts short octets such as 2:4b:56:0:0:a. EXPECT is used instead of
    // ASSERT because gtest's fatal assertions need a void function, so a bad text only marks the
    // test failed.
    EXPECT_TRUE(ParseMacText(text, MacColons::Collapsed, octets)) << text;
    return octets;
}

// Each text goes into four text columns of one row. The rows come back in append order and are
// compared field by field, then as whole CSV lines.
TEST(RecordBook, AwkwardFieldsComeBackAsWritten)
{
    struct Case {
        const char* what;
        std::string text;
    };
    // The cases cover the CSV rules: separators, doubled quotes, line breaks inside a field
    // including a lone CR, non-ASCII text, blanks that must not be trimmed, an empty field, and a
    // field that is a single quote.
    const Case cases[] = {
        {"comma", "a,b,,c"},
        {"quotes", "say \"hi\" \"\""},
        {"line feed", "first\nsecond"},
        {"carriage return and line feed", "first\r\nsecond\r\n"},
        {"lone carriage return", "a\rb"},
        {"Chinese", "->下载 zImage 失败!，请检查网线"},
        {"blanks at the ends", "  padded  "},
        {"empty", ""},
        {"only a quote", "\""},
    };
    CScratchDir dir;
    // Every row keeps the default start, so all of them land in one month file of the scratch
    // folder.
    CRecordBook book(dir.Path().string());
    for (const Case& c : cases) {
        CJobRecord row = SampleRow();
        row.plan = c.text;
        row.failingLine = c.text;
        row.bootargs = c.text;
        row.host = c.text;
        std::string error;
        // Append returns how many rows it wrote, 1 here, and fills error when it writes none.
        ASSERT_EQ(book.Append(row, error), 1) << c.what << ": " << error;
    }
    const std::vector<CJobRecord> rows = book.Read();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(rows[i].plan, cases[i].text);
        EXPECT_EQ(rows[i].failingLine, cases[i].text);
        EXPECT_EQ(rows[i].bootargs, cases[i].text);
        EXPECT_EQ(rows[i].host, cases[i].text);
        EXPECT_EQ(rows[i].mac0, "02:4B:56:00:00:01");
        EXPECT_EQ(rows[i].result, CJobRecord::kSucceeded);
        // The expected line is built from a fresh row with the same four substitutions, so any
        // column the checks above skip must still come back unchanged.
        EXPECT_EQ(rows[i].ToCsvLine(), [&] {
            CJobRecord expected = SampleRow();
            expected.plan = expected.failingLine = expected.bootargs = expected.host = cases[i].text;
            return expected.ToCsvLine();
        }());
    }
}

// The images text round-trips three things: a name with a blank, a zero size with an empty digest,
// and a size of 123456789012. That size is above 2^32, so it must survive as a 64-bit value.
TEST(RecordBook, ImagesKeepNameSizeAndDigest)
{
    CJobRecord row = SampleRow();
    row.images = {{"my image.bin", 0, ""}, {"zImage", 123456789012ull, std::string(64, 'f')}};
    const std::vector<RecordImage> back = CJobRecord::ParseImages(row.ImagesText());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, "my image.bin");
    EXPECT_EQ(back[0].size, 0u);
    EXPECT_EQ(back[0].sha256, "");
    EXPECT_EQ(back[1].name, "zImage");
    EXPECT_EQ(back[1].size, 123456789012ull);
    EXPECT_EQ(back[1].sha256, std::string(64, 'f'));
}

// The start's month names the file: the last second of one month goes to the earlier file, and
// midnight the next day goes to the later one.
TEST(RecordBook, NewFileStartsWithByteOrderMarkAndColumnNames)
{
    CScratchDir dir;
    CRecordBook book((dir.Path() / "records").string()); // made on the first row
    std::string error;
    ASSERT_EQ(book.Append(SampleRow("2026-11-30 23:59:59"), error), 1) << error;
    ASSERT_EQ(book.Append(SampleRow("2026-12-01 00:00:00"), error), 1) << error;
    ASSERT_EQ(book.Append(SampleRow("2026-12-02 08:00:00"), error), 1) << error;
    const std::string november = ReadFile(dir.Path() / "records" / "2026-11.csv");
    const std::string december = ReadFile(dir.Path() / "records" / "2026-12.csv");
    // A new file is exactly the mark, the column names, CR LF, then the row, so ToCsvLine carries
    // its own line end.
    EXPECT_EQ(november, kBom + CJobRecord::HeaderLine() + "\r\n" + SampleRow("2026-11-30 23:59:59").ToCsvLine());
    EXPECT_EQ(december.find(kBom + CJobRecord::HeaderLine() + "\r\n"), 0u);
    // rfind finding the mark only at 0 shows that a later append to an existing file adds no
    // second mark or header.
    EXPECT_EQ(december.rfind(kBom), 0u); // one mark, at the start
    // Read with no filter spans both month files.
    EXPECT_EQ(book.Read().size(), 3u);
}

// Each round recreates the month file with one whole row, then appends part of a line outside the
// book, as a writer stopped mid-row would leave it; Read must return only the whole row.
TEST(RecordBook, TornLastLineIsSkipped)
{
    CScratchDir dir;
    CRecordBook book(dir.Path().string());
    std::string error;
    ASSERT_EQ(book.Append(SampleRow(), error), 1) << error;
    const std::string whole = SampleRow().ToCsvLine();
    CJobRecord quoted = SampleRow();
    quoted.failingLine = "first\r\nsecond, \"third\"";
    // The quoted failing line holds a CR LF inside quotes, so a cut just after it looks like a
    // finished line to a reader that splits on line ends.
    const std::string quotedLine = quoted.ToCsvLine();
    // Cut inside a plain field, inside a quoted field (after its line break), and before the
    // line end.
    for (std::size_t cut : {whole.size() / 2, quotedLine.find("second") + 2, quotedLine.size() - 2}) {
        SCOPED_TRACE(cut);
        const std::string& line = cut == whole.size() / 2 ? whole : quotedLine;
        const auto path = dir.Path() / "2026-12.csv";
        // Removing the file makes the next Append write a fresh mark and header, so each round
        // starts from exactly one whole row.
        std::filesystem::remove(path);
        ASSERT_EQ(book.Append(SampleRow(), error), 1) << error;
        // Appending straight to the file bypasses the book and leaves the torn tail after the
        // whole row.
        std::ofstream(path, std::ios::binary | std::ios::app) << line.substr(0, cut);
        const std::vector<CJobRecord> rows = book.Read();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].ToCsvLine(), whole);
    }
}

// Four rows over three months. The second row spells its first address short and lower-case and
// repeats the first row's address in its second column; the last row has no addresses.
TEST(RecordBook, LooksUpByAddressValueDateAndPlan)
{
    CScratchDir dir;
    CRecordBook book(dir.Path().string());
    struct Row {
        const char* start;
        const char* plan;
        const char* mac0;
        const char* mac1;
        const char* result;
    };
    const Row written[] = {
        {"2026-10-05 10:00:00", "A", "02:4B:56:00:00:0A", "", CJobRecord::kSucceeded},
        {"2026-11-05 10:00:00", "B", "02:4b:56:0:0:b", "02:4B:56:00:00:0A", CJobRecord::kFailed},
        {"2026-12-05 10:00:00", "A", "02:4B:56:00:00:0C", "02:4B:56:00:00:0D", CJobRecord::kSucceeded},
        {"2026-12-06 10:00:00", "A", "", "", CJobRecord::kStopped},
    };
    for (const Row& r : written) {
        CJobRecord row = SampleRow(r.start);
        row.plan = r.plan;
        row.mac0 = r.mac0;
        row.mac1 = r.mac1;
        row.result = r.result;
        std::string error;
        ASSERT_EQ(book.Append(row, error), 1) << error;
    }
    struct Case {
        const char* what;
        RecordFilter filter;
        std::vector<std::string> starts;
    };
    // The filter's fields, in order here, are: one address, a since text, a plan, a succeeded-only
    // flag, and a list of addresses of which any may match. Empty text, nullopt and an empty list
    // leave a field unused, as the "all" case shows.
    const Case cases[] = {
        {"all", {std::nullopt, "", "", false, {}}, {"2026-10-05 10:00:00", "2026-11-05 10:00:00", "2026-12-05 10:00:00", "2026-12-06 10:00:00"}},
        {"mac in either column, any spelling", {Mac("2:4b:56:0:0:a"), "", "", false, {}},
         {"2026-10-05 10:00:00", "2026-11-05 10:00:00"}},
        {"mac written in another spelling", {Mac("02:4B:56:00:00:0B"), "", "", false, {}}, {"2026-11-05 10:00:00"}},
        {"mac never sent", {Mac("02:4B:56:00:00:0E"), "", "", false, {}}, {}},
        {"since a day", {std::nullopt, "2026-11-05", "", false, {}},
         {"2026-11-05 10:00:00", "2026-12-05 10:00:00", "2026-12-06 10:00:00"}},
        {"since a time", {std::nullopt, "2026-12-05 10:00:01", "", false, {}}, {"2026-12-06 10:00:00"}},
        {"plan", {std::nullopt, "", "B", false, {}}, {"2026-11-05 10:00:00"}},
        {"plan and since", {std::nullopt, "2026-11-01", "A", false, {}}, {"2026-12-05 10:00:00", "2026-12-06 10:00:00"}},
        {"succeeded with mac", {Mac("02:4B:56:00:00:0A"), "", "", true, {}}, {"2026-10-05 10:00:00"}},
        {"any of two addresses", {std::nullopt, "", "", false, {Mac("02:4B:56:00:00:0B"), Mac("02:4B:56:00:00:0D")}},
         {"2026-11-05 10:00:00", "2026-12-05 10:00:00"}},
    };
    // A date alone admits a row at 10:00 that day, while a time one second after a row's start
    // excludes that row. The succeeded case drops the second row, which holds 0A only in a failed
    // job.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> starts;
        for (const CJobRecord& row : book.Read(c.filter))
            starts.push_back(row.start);
        EXPECT_EQ(starts, c.starts);
    }

    // SentMacs lists each address once, though 0A appears in two rows, and includes 0B, which only
    // a failed job sent; the row with no addresses adds nothing.
    const std::vector<MacOctets> sent = book.SentMacs();
    EXPECT_EQ(sent, (std::vector<MacOctets>{Mac("02:4B:56:00:00:0A"), Mac("02:4B:56:00:00:0B"),
                                            Mac("02:4B:56:00:00:0C"), Mac("02:4B:56:00:00:0D")}));
    // 0D appears only in the third row, which succeeded.
    EXPECT_EQ(book.LastSuccessWith(Mac("02:4B:56:00:00:0D"))->start, "2026-12-05 10:00:00");
    EXPECT_FALSE(book.LastSuccessWith(Mac("02:4B:56:00:00:0B"))); // only in a failed job
}

// A writer killed with SIGKILL while it appends row after row leaves whole rows only.
TEST(RecordBook, KilledWriterLeavesWholeRows)
{
    CScratchDir dir;
    const std::string folder = dir.Path().string();
    int ready[2];
    // The pipe tells the parent when the writer is well into its rows, so the kill lands
    // mid-stream rather than before the first append.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        CRecordBook book(folder);
        std::string error;
        // The count is large enough that the writer is still appending when killed, which the
        // check after waitpid confirms. The child leaves with _exit, so the forked copy runs no
        // test-framework or static teardown.
        for (int i = 0; i < 200000; ++i) {
            CJobRecord row = SampleRow();
            // Each failing line mixes a comma, quotes and a line feed with the row number, so
            // every row needs quoting and its number shows its place.
            row.failingLine = "第 " + std::to_string(i) + " 行,\"带引号\"\n和换行";
            if (book.Append(row, error) != 1)
                ::_exit(2);
            // The signal is sent after the 51st row; write's result is negated and cast to void to
            // quiet an unused-result warning.
            if (i == 50)
                (void)!::write(ready[1], "x", 1);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the writer had exited on its own, nothing would have been torn and the file check would
    // prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before the kill";

    const std::string data = ReadFile(dir.Path() / "2026-12.csv");
    std::vector<std::vector<std::string>> records;
    ASSERT_TRUE(AllRecords(data, records)) << "the file does not end with a whole row";
    // The file must hold at least the header and the 51 rows written before the signal.
    ASSERT_GT(records.size(), 51u);
    // Record 0 is the column names, so record i must hold row number i-1, which means no row was
    // lost, doubled or reordered.
    for (std::size_t i = 1; i < records.size(); ++i) {
        CJobRecord row;
        ASSERT_TRUE(row.FromFields(records[i])) << "row " << i;
        EXPECT_EQ(row.failingLine, "第 " + std::to_string(i - 1) + " 行,\"带引号\"\n和换行");
    }
}

// A disk that fills up in the middle of a row: the part that was written is cut back, the
// rows before it stay, and the writer says why.
TEST(RecordBook, ShortWriteIsCutBack)
{
    CScratchDir dir;
    const std::string folder = dir.Path().string();
    const std::string first = kBom + CJobRecord::HeaderLine() + "\r\n" + SampleRow().ToCsvLine();
    const std::size_t row = SampleRow().ToCsvLine().size();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file may grow to one and a half rows past the first: the third append is short.
        std::signal(SIGXFSZ, SIG_IGN);
        // first is the mark, header and one row. The limit admits one more whole row and half of
        // the next, so appends one and two succeed while appends three and four each stop short
        // and are cut back.
        const rlim_t limit = first.size() + row + row / 2;
        const rlimit size{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &size) != 0)
            ::_exit(10);
        CRecordBook book(folder);
        std::string error;
        // Exit 10 flags a failed setrlimit and 11 an Append that reported no error; otherwise the
        // status is the count of rows written, expected to be 2.
        int written = 0;
        for (int i = 0; i < 4; ++i)
            written += book.Append(SampleRow(), error);
        ::_exit(error.empty() ? 11 : written);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // The torn third row was cut back and the fourth added nothing, leaving exactly the first file
    // plus one row.
    EXPECT_EQ(ReadFile(dir.Path() / "2026-12.csv"), first + SampleRow().ToCsvLine());
}

// A plain file named records sits where the folder would go, so the book can create neither the
// folder nor a month file. Append returns 0 with an error naming the path, and Read returns no
// rows instead of failing.
TEST(RecordBook, UnwritableFolderSaysWhy)
{
    CScratchDir dir;
    std::ofstream(dir.Path() / "records") << "a file where the folder should be";
    CRecordBook book((dir.Path() / "records").string());
    std::string error;
    EXPECT_EQ(book.Append(SampleRow(), error), 0);
    EXPECT_NE(error.find("records"), std::string::npos) << error;
    EXPECT_TRUE(book.Read().empty());
}

// Two successful jobs share one address in different spellings, and the first also sends a second
// address; the other two jobs are failed or stopped, and only successes count.
TEST(ReusedMacs, OnlyAddressesASuccessfulJobSentAndTheDownloadWouldSend)
{
    CScratchDir dir;
    CRecordBook book(dir.Path().string());
    struct Row {
        const char* start;
        const char* mac0;
        const char* mac1;
        const char* result;
    };
    for (const Row& r : {Row{"2026-12-01 08:00:00", "02:4B:56:00:00:01", "02:4B:56:00:00:02", CJobRecord::kSucceeded},
                         Row{"2026-12-02 08:00:00", "02:4b:56:0:0:1", "", CJobRecord::kSucceeded},
                         Row{"2026-12-03 08:00:00", "02:4B:56:00:00:03", "02:4B:56:00:00:04", CJobRecord::kFailed},
                         Row{"2026-12-04 08:00:00", "02:4B:56:00:00:05", "", CJobRecord::kStopped}}) {
        CJobRecord row = SampleRow(r.start);
        row.mac0 = r.mac0;
        row.mac1 = r.mac1;
        row.result = r.result;
        std::string error;
        ASSERT_EQ(book.Append(row, error), 1) << error;
    }
    struct Case {
        const char* what;
        const char* mac0;
        const char* mac1;
        int useSecondMac;
        bool sendsMacs;
        std::vector<std::string> found; // "name start"
    };
    // Each found list names mac0 before mac1, each with the latest successful job that holds that
    // address: 01 was last sent on the second day, 02 only on the first.
    const Case cases[] = {
        {"both reused, the latest job named", "02:4B:56:0:0:1", "02:4B:56:00:00:02", 1, true,
         {"mac0 2026-12-02 08:00:00", "mac1 2026-12-01 08:00:00"}},
        {"second address not sent", "02:4B:56:00:00:09", "02:4B:56:00:00:02", 0, true, {}},
        {"no MAC stage", "02:4B:56:00:00:01", "02:4B:56:00:00:02", 1, false, {}},
        {"only in failed and stopped jobs", "02:4B:56:00:00:03", "02:4B:56:00:00:05", 1, true, {}},
        {"not an address", "02:4B:56:00:00", "", 1, true, {}},
    };
    // useSecondMac 0 leaves mac1 unchecked even though 02 was sent. sendsMacs false finds nothing
    // even for reused addresses. Five octets do not parse, so they match nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanSnapshot plan;
        plan.mac0 = c.mac0;
        plan.mac1 = c.mac1;
        plan.useSecondMac = c.useSecondMac;
        std::vector<std::string> found;
        for (const ReusedMac& r : FindReusedMacs(plan, c.sendsMacs, book))
            found.push_back(r.name + " " + r.job.start);
        EXPECT_EQ(found, c.found);
    }
}

// Lines given before HoldFailingLine are the candidates, and the last one telling of a failure
// wins; lines after it are not used, even one that reads Failed. The stored text drops the leading
// arrow, any blank after it, and the CR LF.
TEST(JobRecorder, FailingStepIsTheLastLineThatTellsOfAFailure)
{
    struct Case {
        std::vector<std::string> lines;
        const char* failing;
    };
    const Case cases[] = {
        {{"->TreskBoot启动失败.\r\n", "->检查NET0网线是否插好\r\n"}, "TreskBoot启动失败."},
        {{"\r\n->下载准备工作已经就绪\r\n", "->zImage 传输不完整: RTU 收到 1 字节\r\n", "下载 zImage 失败!\r\n"},
         "下载 zImage 失败!"},
        {{"->NandFlash Erase NG.\r\n"}, "NandFlash Erase NG."},
        {{"-> RTU未上电 or Nand拨码忘记先拨到OFF再上电.\r\n"}, "RTU未上电 or Nand拨码忘记先拨到OFF再上电."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // Each case gets a new StationDir, and exactly one row comes back, so the
        // default-constructed book reads only this case's job.
        StationDir station;
        CJobRecorder recorder;
        recorder.Begin(CJobRecord::kLoader);
        for (const std::string& line : c.lines)
            recorder.Line(line);
        recorder.HoldFailingLine();
        recorder.Line("->Exit\r\n");
        recorder.Line("TreskBoot下载Failed.\r\n\r\n");
        // Finish returns an empty string when the row was written.
        EXPECT_EQ(recorder.Finish(CJobRecord::kFailed), "");
        const std::vector<CJobRecord> rows = CRecordBook().Read();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].failingLine, c.failing);
        EXPECT_EQ(rows[0].kind, CJobRecord::kLoader);
        EXPECT_EQ(rows[0].result, CJobRecord::kFailed);
    }
}

} // namespace
