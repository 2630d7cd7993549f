// The records of whole jobs against the simulated board: the row of a good, a failed and a
// stopped download; reused MAC addresses warned about, and refused on request, by
// kelvane-cli download; kelvane-cli records finding the board that got an address.
#include "ChildRun.h"
#include "FastDialogue.h"
#include "ProcessStation.h"
#include "RecordingConsole.h"
#include "SimBench.h"
#include "RtuSimulator.h"
#include "TestBytes.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "records/RecordBook.h"
#include "station/Station.h"
#include "tftp/UpdateTransfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// These values are written into the plan and then looked for in the job rows and in the CLI's
// warnings and listings.
const std::string kMac0 = "02:4b:56:00:00:11";
const std::string kMac1 = "02:4b:56:00:00:12";
const std::string kBootargs = "console=ttyS0,115200";

// The contents are kept so that the tests can compare each row's image sizes and digests with what
// was written.
struct Images {
    std::vector<std::uint8_t> flashboot, uboot, kernel, fileSystem;
};

// The station's images and download.ini (one plan, "rec"), with no records yet.
Images WriteStation()
{
    // Sizes of 20, 100, 200 and 300 KiB with distinct seeds 21 to 24 give four different digests,
    // so a row that swapped two images would fail the comparison.
    Images images{RandomBytes(20 * 1024, 21), RandomBytes(100 * 1024, 22), RandomBytes(200 * 1024, 23),
                  RandomBytes(300 * 1024, 24)};
    WriteStationBytes("bin/flashboot.bin", images.flashboot);
    WriteStationBytes("bin/u-boot.bin", images.uboot);
    WriteStationBytes("bin/zImage", images.kernel);
    WriteStationBytes("bin/target.img", images.fileSystem);
    // Uses CRLF lines and backslash paths relative to the station folder. select=0 with plan0=rec
    // makes "rec" the chosen plan.
    WriteStationFile("download.ini",
                     "[Net]\r\nPCIP=127.0.0.1\r\nRTUIP=127.0.0.1\r\n"
                     "[Common]\r\nselect=0\r\nplan0=rec\r\n[rec]\r\n"
                     "flashboot.bin=\\bin\\flashboot.bin\r\nu-boot.bin=\\bin\\u-boot.bin\r\n"
                     "zImage=\\bin\\zImage\r\ntarget.img=\\bin\\target.img\r\n"
                     "mac0=" + kMac0 + "\r\nmac1=" + kMac1 + "\r\nbootargs=" + kBootargs + "\r\n");
    std::error_code ignored;
    // Clears earlier rows, so that CRecordBook().Read() in each test sees only the jobs that test
    // ran.
    std::filesystem::remove_all(StationHome() + "/records", ignored);
    return images;
}

// Gives the hex SHA-256 of the bytes, to compare with the digest stored in a row's image entry.
std::string Digest(const std::vector<std::uint8_t>& bytes)
{
    return Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A fault text that does not parse fails the test with the parser's message, but default settings
// are still returned so the test can go on.
rtusim::FaultSettings Fault(const char* text)
{
    rtusim::FaultSettings faults;
    std::string error;
    EXPECT_TRUE(rtusim::ParseFault(text, &faults, &error)) << error;
    return faults;
}

// A station and a board wired together as on the factory bench.
struct Bench : SimBench {
    // Each bench gets a freshly emptied "records-board" folder for the simulated board's state.
    explicit Bench(rtusim::FaultSettings faults = {}) : SimBench(FreshFolder("records-board"), std::move(faults)) {}
};

class RecordsE2e : public ::testing::Test {
protected:
    // Set before every test, so each one starts from the same value whatever an earlier test left.
    void SetUp() override { UseSecondMac = 1; }
};

TEST_F(RecordsE2e, GoodJobRowHoldsWhatTheBoardGot)
{
    const Images images = WriteStation();
    Bench bench;
    ASSERT_TRUE(bench.Start());
    // Waits up to 300000 ms. A result of 1 goes with a succeeded row, and the log is printed if
    // the assertion fails.
    ASSERT_TRUE(bench.station->Engine().WaitJobEnd(300000));
    ASSERT_EQ(bench.station->Engine().LastJobResult(), 1) << bench.Log();

    // The row is written before the job's end is reported.
    const std::vector<CJobRecord> rows = CRecordBook().Read();
    ASSERT_EQ(rows.size(), 1u);
    const CJobRecord& row = rows[0];
    EXPECT_EQ(row.kind, CJobRecord::kDownload);
    EXPECT_EQ(row.result, CJobRecord::kSucceeded);
    EXPECT_EQ(row.plan, "rec");
    // The items are listed in the order the job ran them, ending with the bootargs stage.
    EXPECT_EQ(row.items, "BootLoader,Linux-Kernel,FileSystem,Bootargs");
    // The station talked to the simulated board through its pseudo-terminal, so the row's port is
    // that slave path.
    EXPECT_EQ(row.serialPort, bench.board->SlavePath());
    EXPECT_EQ(row.rtuAddress, "127.0.0.1");
    EXPECT_EQ(row.mac0, kMac0);
    EXPECT_EQ(row.mac1, kMac1);
    // Compared with what the board actually saved in its environment, not with the bootargs in
    // download.ini.
    EXPECT_EQ(row.bootargs, bench.board->SavedEnv().at("bootargs"));
    EXPECT_EQ(row.failingLine, "");
    EXPECT_FALSE(row.host.empty());
    EXPECT_LE(row.start, row.end);
    EXPECT_GT(row.seconds, 0.0);
    ASSERT_EQ(row.images.size(), 4u);
    // Rows list the images in plan order, and each must match by name, byte count and digest.
    const std::pair<const char*, const std::vector<std::uint8_t>*> expected[] = {
        {"flashboot.bin", &images.flashboot}, {"u-boot.bin", &images.uboot},
        {"zImage", &images.kernel}, {"target.img", &images.fileSystem}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(row.images[i].name, expected[i].first);
        EXPECT_EQ(row.images[i].size, expected[i].second->size());
        EXPECT_EQ(row.images[i].sha256, Digest(*expected[i].second));
    }
    // The file a spreadsheet opens: a byte-order mark, then the column names.
    const std::string month = row.start.substr(0, 7);
    EXPECT_EQ(ReadStationFile("records/" + month + ".csv").rfind("\xEF\xBB\xBF开始时间,", 0), 0u);
}

TEST_F(RecordsE2e, FailedJobRowNamesItsStepAndOnlyWhatWasSent)
{
    WriteStation();
    // The board fails the TFTP fetch of zImage, so only the two boot images before it count as
    // sent.
    Bench bench(Fault("can=tftp 0x20008000 zImage"));
    ASSERT_TRUE(bench.Start());
    ASSERT_TRUE(bench.station->Engine().WaitJobEnd(300000));
    // 0 is the result that goes with a failed row.
    ASSERT_EQ(bench.station->Engine().LastJobResult(), 0) << bench.Log();

    const std::vector<CJobRecord> rows = CRecordBook().Read();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, CJobRecord::kFailed);
    // The failing line is the console's failure text for the zImage step.
    EXPECT_EQ(rows[0].failingLine, "下载 zImage 失败!");
    EXPECT_EQ(rows[0].mac0, "") << "the MAC stage was never reached";
    EXPECT_EQ(rows[0].bootargs, "");
    ASSERT_EQ(rows[0].images.size(), 2u);
    EXPECT_EQ(rows[0].images[0].name, "flashboot.bin");
    EXPECT_EQ(rows[0].images[1].name, "u-boot.bin");
}

TEST_F(RecordsE2e, StoppedJobRow)
{
    WriteStation();
    // The board never answers the erase that starts at this address, which leaves the job running
    // until it is stopped.
    Bench bench(Fault("hang=erase 0x10100000"));
    ASSERT_TRUE(bench.Start());
    // Bounded: the board hangs in the kernel's erase until the stop.
    for (int i = 0; i < 30000; ++i) {
        const auto commands = bench.board->Commands();
        if ((!commands.empty() && commands.back().rfind("erase 0x10100000", 0) == 0) ||
            !bench.station->Engine().IsDownloadRunning())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A download that ended by itself would not produce a stopped row, so the test stops here with
    // the log.
    ASSERT_TRUE(bench.station->Engine().IsDownloadRunning()) << bench.Log();
    bench.station->StopDownload();
    // Destroying the station ends the job's thread; reading rows before that could miss the
    // stopped row.
    bench.station.reset(); // the job's thread has ended: its row is written

    const std::vector<CJobRecord> rows = CRecordBook().Read();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, CJobRecord::kStopped);
    EXPECT_EQ(rows[0].failingLine, "");
    // The hang comes after zImage was fetched, so three images are recorded and target.img is not.
    EXPECT_EQ(rows[0].images.size(), 3u); // flashboot.bin, u-boot.bin, zImage were fetched
}

// A running RTU that never answers: a UDP socket on loopback that takes the update's requests.
class CSilentRtu {
public:
    // Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back.
    // If any step fails, port_ stays 0.
    CSilentRtu() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~CSilentRtu()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    CSilentRtu(const CSilentRtu&) = delete;
    CSilentRtu& operator=(const CSilentRtu&) = delete;
    // The address and port go into the transfer's target, and the rows' rtuAddress must equal this
    // text.
    std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST_F(RecordsE2e, UpdateRowsForAFailedAndAStoppedTransfer)
{
    WriteStation();
    const std::vector<std::uint8_t> program = RandomBytes(3000, 25);
    WriteStationBytes("bin/sam_rtu.bin", program);
    CSilentRtu rtu;
    CUpdateTransfer transfer;
    transfer.Target().Set(rtu.Target());
    // A backslash path relative to the station folder, in the same form download.ini uses.
    transfer.FileText().Set("bin\\sam_rtu.bin");

    // No answer within the (short) waits: failed.
    transfer.SetTiming({std::chrono::milliseconds(20), 1, std::chrono::milliseconds(60)});
    ASSERT_EQ(transfer.Start(), 1);
    // The test gives up after 60 seconds if the failed transfer never ends.
    ASSERT_TRUE(transfer.WaitFor(std::chrono::seconds(60)));
    // Cancelled while it waits for the first answer: stopped.
    transfer.SetTiming({std::chrono::milliseconds(60000), 1, std::chrono::milliseconds(60000)});
    ASSERT_EQ(transfer.Start(), 1);
    transfer.Cancel();

    // Rows are read right after Cancel returns, so the test expects the stopped row to be written
    // by then. The rows come in job order: failed, then stopped.
    const std::vector<CJobRecord> rows = CRecordBook().Read();
    ASSERT_EQ(rows.size(), 2u);
    const char* results[] = {CJobRecord::kFailed, CJobRecord::kStopped};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(results[i]);
        EXPECT_EQ(rows[i].kind, CJobRecord::kUpdate);
        EXPECT_EQ(rows[i].result, results[i]);
        EXPECT_EQ(rows[i].rtuAddress, rtu.Target());
        ASSERT_EQ(rows[i].images.size(), 1u);
        EXPECT_EQ(rows[i].images[0].name, "sam_rtu.bin");
        EXPECT_EQ(rows[i].images[0].size, program.size());
        EXPECT_EQ(rows[i].images[0].sha256, Digest(program));
    }
    // Only the failed transfer carries a failing line; a stopped one leaves it empty.
    EXPECT_EQ(rows[0].failingLine, "等待 RTU 应答超时，请检查网络连接和 RTU 后重试");
    EXPECT_EQ(rows[1].failingLine, "");
}

TEST_F(RecordsE2e, LoaderRowNamesTheStepThatFailed)
{
    WriteStation();
    WriteStationBytes("bin/loader.bin", RandomBytes(4096, 26));
    // Adds loader.bin to the "rec" plan, so the loader job records that one image.
    CIniFile(IniPath()).WriteString("rec", "loader.bin", "\\bin\\loader.bin");
    // The port path lies inside a freshly emptied folder, so no device exists there and opening it
    // fails.
    const std::string port = FreshFolder("records-no-port") + "/ttyNONE";
    CIniFile(IniPath()).WriteString("Serial", "Port", port);
    CRecordingConsole log;
    CStation station(FastDialogueTiming());
    station.Sink().Listen(&log);
    station.StartUp();
    // The start is accepted (1); the port only fails to open once the job runs, which is why a
    // failed row exists.
    ASSERT_EQ(station.StartLoader(), 1);
    ASSERT_TRUE(station.Engine().WaitLoaderEnd(60000));

    const std::vector<CJobRecord> rows = CRecordBook().Read();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, CJobRecord::kLoader);
    EXPECT_EQ(rows[0].result, CJobRecord::kFailed);
    EXPECT_EQ(rows[0].serialPort, port);
    EXPECT_EQ(rows[0].failingLine, port + "打开失败,检测是否被占用"); // without the console's "->"
    ASSERT_EQ(rows[0].images.size(), 1u);
    EXPECT_EQ(rows[0].images[0].name, "loader.bin");
    EXPECT_EQ(rows[0].images[0].size, 4096u);
}

// kelvane-cli as a rig runs it, against the simulated board.
class RecordsCli : public ::testing::Test {
protected:
    // Each CLI test gets fresh station files, no records, and a simulated board whose
    // pseudo-terminal path becomes the serial port in download.ini.
    void SetUp() override
    {
        WriteStation();
        rtusim::SimOptions options;
        options.stateDir = FreshFolder("records-cli-board");
        board_ = std::make_unique<rtusim::RtuSimulator>(options);
        std::string error;
        ASSERT_TRUE(board_->Start(&error)) << error;
        CIniFile(IniPath()).WriteString("Serial", "Port", board_->SlavePath());
    }
    void TearDown() override
    {
        if (board_)
            board_->Stop();
    }

    // The kelvane-cli binary is put first among the arguments. TFTP port 0 lets each child take
    // any free UDP port.
    static ChildResult Cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), std::string(KELVANE_BINARY_DIR) + "/src/cli/kelvane-cli");
        ChildOptions options;
        options.env = {"KELVANE_TFTP_PORT=0"};
        return RunChild(args, options);
    }

    std::unique_ptr<rtusim::RtuSimulator> board_;
};

TEST_F(RecordsCli, ReusedAddressesWarnedThenRefusedAndFoundByValue)
{
    // Only the bootargs item is downloaded, and that job still writes both MAC addresses, which is
    // enough for a record.
    const ChildResult first = Cli({"download", "--items", "bootargs"});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_EQ(first.out.find("->警告"), std::string::npos) << first.out;

    // The same addresses again: a warning line for each, and the job goes on (a repaired
    // board may get its own addresses back).
    board_->PowerCycle(); // the next board on the bench
    const ChildResult second = Cli({"download", "--items", "bootargs"});
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    const std::vector<CJobRecord> before = CRecordBook().Read();
    ASSERT_EQ(before.size(), 2u);
    // Each MAC gets its own warning naming the start time of the first job that wrote it.
    for (const std::string& mac : {std::string("mac0 ") + kMac0, std::string("mac1 ") + kMac1})
        EXPECT_NE(second.out.find("->警告: " + mac + " 已在 " + before[0].start + " 开始的下载作业中写入过板卡"),
                  std::string::npos)
            << second.out;

    // A rig that asks for it is refused before anything reaches the board.
    board_->PowerCycle();
    // The command count is taken before the refused run, so any command that reached the board
    // would change it.
    const std::size_t commands = board_->Commands().size();
    const ChildResult refused = Cli({"download", "--items", "bootargs", "--refuse-reused-mac"});
    // A refusal exits with 2, and no row is added.
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("->MAC 地址已用过，按 --refuse-reused-mac 不开始下载"), std::string::npos)
        << refused.out;
    EXPECT_EQ(board_->Commands().size(), commands);
    EXPECT_EQ(CRecordBook().Read().size(), 2u) << "a refused start is no job";

    // Which boards got the address: both jobs, whatever the spelling asked for.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::size_t lines;
    };
    // The cases check that MAC matching ignores letter case and leading zeros. No match gives exit
    // 1 with no output, and a malformed MAC or date gives exit 2. Each match lists both jobs, one
    // line each, and --since takes the first ten characters of a start time.
    const Case cases[] = {
        {{"records", "--mac", "2:4B:56:0:0:11"}, 0, 2},
        {{"records", "--mac", "02:4b:56:00:00:12", "--plan", "rec"}, 0, 2},
        {{"records", "--mac", "02:4b:56:00:00:13"}, 1, 0},
        {{"records", "--plan", "other"}, 1, 0},
        {{"records", "--since", before[0].start.substr(0, 10)}, 0, 2},
        {{"records", "--since", "2999-01-01"}, 1, 0},
        {{"records", "--mac", "02:4b:56:00:00"}, 2, 0},
        {{"records", "--since", "yesterday"}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const ChildResult listed = Cli(c.args);
        EXPECT_EQ(listed.exitCode, c.exitCode) << listed.out << listed.err;
        EXPECT_EQ(static_cast<std::size_t>(std::count(listed.out.begin(), listed.out.end(), '\n')), c.lines)
            << listed.out;
        if (c.lines > 0) {
            // The listing opens with the earlier job's line: start time, kind, result, plan and
            // both MACs, separated by double spaces.
            EXPECT_EQ(listed.out.rfind(before[0].start + "  下载  成功  方案 rec  MAC " + kMac0 + " " + kMac1, 0), 0u)
                << listed.out;
        }
    }
    const ChildResult csv = Cli({"records", "--csv"});
    EXPECT_EQ(csv.exitCode, 0);
    // The CSV output is the header with CRLF, followed by each row's CSV line as ToCsvLine gives
    // it, in job order.
    EXPECT_EQ(csv.out, CJobRecord::HeaderLine() + "\r\n" + before[0].ToCsvLine() + before[1].ToCsvLine());
}

} // namespace
