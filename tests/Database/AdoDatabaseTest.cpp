// CAdoDatabase on the real Access fixtures, copied into a temporary station folder.
#include "Database/AdoDatabase.h"
#include "DbFixtures.h"
#include "StationDir.h"
#include "hmsg/Trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string ConnectionTo(const std::string& path)
{
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + path + ";Persist Security Info=False";
}

struct Row {
    std::string id, mac, date, time;
};

// db.mdb and db-2003.mdb as their README lists them; "NULL" is the default given for a null.
const std::vector<Row> kRegisterRows = {
    {"1", "02:4B:56:00:00:01", "2016-03-14 00:00:00", "1899-12-30 09:15:30"},
    {"2", "02:4B:56:0A:1B:2C", "NULL", "1899-12-30 10:16:31"},
    {"3", "02:4B:56:A:00:02", "2016-03-16 00:00:00", "1899-12-30 11:17:32"},
    {"4", "02:4b:56:aa:bb:cc", "2016-03-17 00:00:00", "1899-12-30 12:18:33"},
    {"5", "NULL", "2016-03-18 00:00:00", "1899-12-30 13:19:34"},
    {"6", "02:4B:56:FF:FF:FF", "2016-03-19 00:00:00", "1899-12-30 14:20:35"},
    {"7", "02:4B:56:12:34:56", "2016-03-20 00:00:00", "1899-12-30 15:21:36"},
};

std::vector<Row> ReadAll(CAdoDatabase& db)
{
    std::vector<Row> rows;
    for (int guard = 0; !db.IsEOF() && guard < 1000; ++guard) {
        rows.push_back({db.GetFieldText("p_ID", "NULL"), db.GetFieldText("p_mac", "NULL"),
                        db.GetFieldText("p_date", "NULL"), db.GetFieldText("P_TIME", "NULL")});
        db.MoveNext();
    }
    return rows;
}

void ExpectRows(const std::vector<Row>& got, const std::vector<Row>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "row " << i;
        EXPECT_EQ(got[i].mac, want[i].mac) << "row " << i;
        EXPECT_EQ(got[i].date, want[i].date) << "row " << i;
        EXPECT_EQ(got[i].time, want[i].time) << "row " << i;
    }
}

class AdoDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetTraceHook([this](const std::string& line) { traces_.push_back(line); });
    }
    void TearDown() override { SetTraceHook(nullptr); }

    // The class's own trace lines, without the library's remarks passed on as traces.
    std::vector<std::string> OwnTraces() const
    {
        std::vector<std::string> own;
        for (const std::string& line : traces_) {
            if (line.rfind("mdbtools: ", 0) != 0)
                own.push_back(line);
        }
        return own;
    }

    std::string Copy(const std::string& fixture, const std::string& as = "db.mdb")
    {
        return station_.WriteFile(as, MacFixtureBytes(fixture));
    }

    StationDir station_;
    std::vector<std::string> traces_;
};

TEST_F(AdoDatabaseTest, NothingOpenAnswersFalseOrDefault)
{
    CAdoDatabase db;
    EXPECT_FALSE(db.Close());
    EXPECT_FALSE(db.OpenRecordset("select * from t_macaddr", 3, 1, 1));
    EXPECT_TRUE(db.IsEOF());
    db.MoveNext();
    db.CloseRecordset();
    EXPECT_EQ(db.GetFieldText("p_mac", "dflt"), "dflt");
    EXPECT_FALSE(db.RecordsetFailed());
    EXPECT_TRUE(traces_.empty());
}

TEST_F(AdoDatabaseTest, ReadsEveryRowOfBothAccessVersions)
{
    for (const char* fixture : {"db.mdb", "db-2003.mdb"}) {
        SCOPED_TRACE(fixture);
        const std::string path = Copy(fixture);
        CAdoDatabase db;
        // The register's form: a backslash before the file name.
        ASSERT_TRUE(db.Open(ConnectionTo(station_.Path() + "\\db.mdb"), "", "", 0));
        ASSERT_TRUE(db.OpenRecordset("select * from t_macaddr", CAdoDatabase::adOpenStatic,
                                     CAdoDatabase::adLockReadOnly, CAdoDatabase::adCmdText));
        ExpectRows(ReadAll(db), kRegisterRows);
        EXPECT_FALSE(db.RecordsetFailed());
        // Past the end: no row, every field the default, MoveNext harmless.
        db.MoveNext();
        EXPECT_TRUE(db.IsEOF());
        EXPECT_EQ(db.GetFieldText("p_mac", "dflt"), "dflt");
        EXPECT_TRUE(db.Close());
        EXPECT_FALSE(db.Close());
    }
    EXPECT_EQ(traces_, std::vector<std::string>(2, "数据库打开成功！\n"));
}

// The kinds of column an Access file holds, on db.mdb with the type code of p_date or p_time
// changed: the stored bytes of each row are then read as that kind (Access type codes).
TEST_F(AdoDatabaseTest, TextOfEveryKindOfColumn)
{
    struct Case {
        const char* column;
        unsigned char type;
        std::vector<std::string> texts; // rows 1 to 7; row 2's p_date is null
    };
    const std::vector<Case> cases = {
        // Yes/No: the value is the row's null bit.
        {"p_date", 1, {"1", "0", "1", "1", "1", "1", "1"}},
        // Byte: the low byte of p_time as one character; a zero byte is an empty text.
        {"p_time", 2, {"\x06", "\x03", "", "\xff", "~", "\xfc", "{"}},
        // Integer, Long Integer: the low 16 and 32 bits.
        {"p_time", 3, {"23302", "-22525", "-2816", "8447", "-14466", "28156", "5243"}},
        {"p_time", 4, {"95443718", "-235427837", "-566299392", "1698898175", "1533462398", "1368026620", "1202590843"}},
        // Currency, Binary: no text.
        {"p_date", 5, {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}},
        {"p_date", 9, {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}},
        // Single: the low 32 bits as a float.
        {"p_time", 6, {"0.000000", "-2452669156181342025129830383616.000000", "-3439976059125104640.000000",
                       "57591883416026199621632.000000", "64958588623257600.000000", "74318839808.000000",
                       "89128.960938"}},
        // Decimal: p_mac's stored bytes (0xFF 0xFE, then the compressed text) read as the
        // sign byte and the 96-bit mantissa; the low 32 bits are the text's bytes 13 to 16.
        // The scale is the byte where the text column keeps its sort order (9). Row 1:
        // ":00:" is 0x3A30303A = 976236602, negative by the 0xFF.
        {"p_mac", 16, {"-0.976237", "-0.977417", "-0.809120", "-0.979526", "NULL", "-0.977684", "-0.976500"}},
        // Double: the date's day number.
        {"p_date", 7, {"42443.000000", "NULL", "42445.000000", "42446.000000", "42447.000000", "42448.000000",
                       "42449.000000"}},
    };
    const std::string real = MacFixtureBytes("db.mdb");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " as type " + std::to_string(c.type));
        const std::string path = station_.WriteFile("kinds.mdb", RetypeColumn(real, c.column, c.type));
        CAdoDatabase db;
        ASSERT_TRUE(db.Open(ConnectionTo(path), "", "", 0));
        ASSERT_TRUE(db.OpenRecordset("select * from t_macaddr", 3, 1, 1));
        std::vector<std::string> texts;
        for (int rows = 0; !db.IsEOF() && rows < 100; ++rows) {
            texts.push_back(db.GetFieldText(c.column, "NULL"));
            db.MoveNext();
        }
        EXPECT_EQ(texts, c.texts);
    }
}

TEST_F(AdoDatabaseTest, ChosenColumnsAndUnknownNames)
{
    Copy("db.mdb");
    CAdoDatabase db;
    ASSERT_TRUE(db.Open(ConnectionTo(station_.FilePath("db.mdb")), "", "", 0));
    ASSERT_TRUE(db.OpenRecordset("SELECT [p_mac] , p_ID FROM [T_MACADDR] ;", 3, 1, 1));
    ASSERT_FALSE(db.IsEOF());
    EXPECT_EQ(db.GetFieldText("p_mac", "d"), "02:4B:56:00:00:01");
    EXPECT_EQ(db.GetFieldText("p_id", "d"), "1");
    EXPECT_EQ(db.GetFieldText("p_date", "d"), "d"); // not chosen
    EXPECT_EQ(db.GetFieldText("no_such_column", "d"), "d");
    EXPECT_EQ(db.GetFieldText("", "d"), "d");

    // A column the table lacks, a table the file lacks.
    EXPECT_FALSE(db.OpenRecordset("select p_mac, nothing from t_macaddr", 3, 1, 1));
    EXPECT_TRUE(db.IsEOF());
    EXPECT_FALSE(db.OpenRecordset("select * from t_nothing", 3, 1, 1));
    // Opening again closes the record set before and starts from the first row.
    ASSERT_TRUE(db.OpenRecordset("select * from t_macaddr", 3, 1, 1));
    EXPECT_EQ(db.GetFieldText("p_ID", "d"), "1");
}

TEST_F(AdoDatabaseTest, RefusesQueriesItCannotRunAsAScan)
{
    Copy("db.mdb");
    CAdoDatabase db;
    ASSERT_TRUE(db.Open(ConnectionTo(station_.FilePath("db.mdb")), "", "", 0));
    for (const char* sql : {
             "",
             "select",
             "select * from",
             "select from t_macaddr",
             "select * t_macaddr",
             "select *, p_mac from t_macaddr",
             "select p_mac,, p_ID from t_macaddr",
             "select * from t_macaddr where p_mac = '02:4B:56:00:00:01'",
             "select * from t_macaddr where p_mac = '' or 1=1",
             "select * from t_macaddr order by p_ID",
             "select * from t_macaddr; drop table t_macaddr",
             "select * from [t_macaddr",
             "select * from []",
             "delete from t_macaddr",
         }) {
        EXPECT_FALSE(db.OpenRecordset(sql, 3, 1, 1)) << sql;
        EXPECT_TRUE(db.IsEOF()) << sql;
    }
}

TEST_F(AdoDatabaseTest, EmptyTableAndOtherTables)
{
    Copy("db-empty.mdb");
    Copy("db-notable.mdb", "notable.mdb");
    CAdoDatabase db;
    ASSERT_TRUE(db.Open(ConnectionTo(station_.FilePath("db.mdb")), "", "", 0));
    ASSERT_TRUE(db.OpenRecordset("select * from t_macaddr", 3, 1, 1));
    EXPECT_TRUE(db.IsEOF());
    EXPECT_FALSE(db.RecordsetFailed());

    // Open closes the connection it held before.
    ASSERT_TRUE(db.Open(ConnectionTo(station_.FilePath("notable.mdb")), "", "", 0));
    EXPECT_FALSE(db.OpenRecordset("select * from t_macaddr", 3, 1, 1));
    ASSERT_TRUE(db.OpenRecordset("select p_note from t_other", 3, 1, 1));
    EXPECT_EQ(db.GetFieldText("p_note", ""), "this file has no t_macaddr table");
    db.MoveNext();
    EXPECT_TRUE(db.IsEOF());
}

// Files that are no Access database: Open fails with its trace, nothing reaches stderr.
TEST_F(AdoDatabaseTest, BadFilesFailToOpenQuietly)
{
    std::string random(64 * 1024, '\0');
    unsigned state = 12345;
    for (char& c : random) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    const std::string real = MacFixtureBytes("db.mdb");
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"random", random},
        {"one byte", "x"},
        {"half a page", real.substr(0, 2048)},
        {"first page only", real.substr(0, 4096)},
        {"text", std::string(20000, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        traces_.clear();
        const std::string path = station_.WriteFile("bad.mdb", c.bytes);
        CStderrCapture capture;
        CAdoDatabase db;
        const bool opened = db.Open(ConnectionTo(path), "", "", 0);
        const bool queried = opened && db.OpenRecordset("select * from t_macaddr", 3, 1, 1);
        EXPECT_TRUE(db.IsEOF() || db.RecordsetFailed());
        EXPECT_FALSE(queried && !db.RecordsetFailed());
        EXPECT_EQ(capture.Text(), "");
        if (!opened) {
            EXPECT_EQ(OwnTraces(), std::vector<std::string>{"数据库打开失败！\n"});
        }
    }
}

TEST_F(AdoDatabaseTest, MissingFilesAndBadConnectionStrings)
{
    CStderrCapture capture;
    CAdoDatabase db;
    for (const std::string& connection : {
             ConnectionTo(station_.FilePath("db.mdb")),
             ConnectionTo(station_.Path()), // a folder
             ConnectionTo(""),
             std::string("Provider=Microsoft.Jet.OLEDB.4.0"),
             std::string(""),
             std::string("Data Source=\"") + station_.Path() + "/unclosed",
         }) {
        traces_.clear();
        EXPECT_FALSE(db.Open(connection, "", "", 0)) << connection;
        EXPECT_EQ(OwnTraces(), std::vector<std::string>{"数据库打开失败！\n"}) << connection;
        EXPECT_FALSE(db.OpenRecordset("select * from t_macaddr", 3, 1, 1));
    }
    EXPECT_FALSE(db.Close());
    EXPECT_EQ(capture.Text(), "");
}

TEST_F(AdoDatabaseTest, QuotedDataSourceMayHoldSemicolons)
{
    const std::string path = station_.WriteFile("a;b 'c'/db.mdb", MacFixtureBytes("db.mdb"));
    CAdoDatabase db;
    EXPECT_TRUE(db.Open("Provider=Microsoft.Jet.OLEDB.4.0; data source = \"" + station_.Path() +
                            "\\a;b 'c'\\db.mdb\" ;Persist Security Info=False",
                        "", "", 0));
    EXPECT_TRUE(db.Open("Data Source='" + station_.Path() + "/a;b ''c''/db.mdb'", "", "", 0));
    ASSERT_TRUE(db.OpenRecordset("select * from t_macaddr", 3, 1, 1));
    EXPECT_EQ(ReadAll(db).size(), kRegisterRows.size());
}

// A copy cut short reads fewer rows than the table's header counts: the record set says so.
TEST_F(AdoDatabaseTest, CutCopiesAreNeverTakenForWholeTables)
{
    const std::string large = MacFixtureBytes("db-large.mdb");
    const std::string small = MacFixtureBytes("db.mdb");
    struct Case {
        std::string bytes;
        std::size_t rows; // of the whole table
    };
    std::vector<Case> cases;
    for (std::size_t pages : {8u, 20u, 28u})
        cases.push_back({small.substr(0, pages * 4096), 7});
    for (std::size_t fraction : {2u, 4u})
        cases.push_back({large.substr(0, large.size() / fraction / 4096 * 4096), 200000});
    cases.push_back({large.substr(0, large.size() - 4096), 200000});
    cases.push_back({large.substr(0, large.size() - 1000), 200000});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        const std::string path = station_.WriteFile("cut.mdb", c.bytes);
        CStderrCapture capture;
        CAdoDatabase db;
        std::size_t rows = 0;
        bool failed = true;
        if (db.Open(ConnectionTo(path), "", "", 0) && db.OpenRecordset("select p_mac from t_macaddr", 3, 1, 1)) {
            for (; !db.IsEOF() && rows < 300000; ++rows) {
                db.GetFieldText("p_mac", "NULL");
                db.MoveNext();
            }
            failed = db.RecordsetFailed();
        }
        EXPECT_EQ(capture.Text(), "");
        // Either the whole table was read or the cut was noticed.
        EXPECT_TRUE(failed || rows == c.rows) << rows << " rows";
        if (failed && rows > 0) {
            const auto own = OwnTraces();
            EXPECT_EQ(own.back(), "记录集未读完: 读到 " + std::to_string(rows) + " 行, 表头记 " +
                                      std::to_string(c.rows) + " 行\n");
        }
        traces_.clear();
    }
}

// Copies of db.mdb with bytes overwritten here and there (catalogue, table definition, data
// pages): every operation returns, nothing reaches stdout or stderr, the sanitizers stay quiet.
TEST_F(AdoDatabaseTest, DamagedCopiesNeverCrashOrTalk)
{
    const std::string real = MacFixtureBytes("db.mdb");
    ASSERT_EQ(real.size() % 4096, 0u);
    const std::size_t pages = real.size() / 4096;
    unsigned state = 2016;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    SetTraceHook(nullptr);
    CStderrCapture out(1);
    CStderrCapture err(2);
    // This one makes the library dump the catalogue's property bytes to stdout.
    const std::vector<std::pair<std::size_t, unsigned char>> dumping = {
        {4987, 0xd8},  {31258, 0x15}, {52506, 0x80}, {80562, 0x34}, {5846, 0xfb},
        {117489, 0xe5}, {87730, 0x76}, {98729, 0xce}, {60436, 0x19}, {18838, 0x7c},
        {8534, 0xa0},  {59322, 0x01}, {98929, 0x5d}, {20342, 0x22}, {44237, 0x16},
    };
    int scanned = 0;
    for (int round = 0; round < 400; ++round) {
        std::string bytes = real;
        if (round == 0) {
            for (const auto& [at, value] : dumping)
                bytes[at] = static_cast<char>(value);
        }
        const unsigned flips = round == 0 ? 0 : 1 + next() % 16;
        for (unsigned i = 0; i < flips; ++i) {
            const std::size_t at = (next() % pages) * 4096 + next() % 4096;
            bytes[at] = static_cast<char>(next());
        }
        const std::string path = station_.WriteFile("damaged.mdb", bytes);
        CAdoDatabase db;
        if (!db.Open(ConnectionTo(path), "", "", 0) || !db.OpenRecordset("select * from t_macaddr", 3, 1, 1))
            continue;
        ++scanned;
        for (int rows = 0; !db.IsEOF() && rows < 10000; ++rows) {
            for (const char* column : {"p_ID", "p_mac", "p_date", "p_time"})
                db.GetFieldText(column, "NULL");
            db.MoveNext();
        }
    }
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(out.Text(), "");
    EXPECT_GT(scanned, 0);
}

TEST_F(AdoDatabaseTest, LargeTableReadsEveryRow)
{
    Copy("db-large.mdb");
    CAdoDatabase db;
    ASSERT_TRUE(db.Open(ConnectionTo(station_.FilePath("db.mdb")), "", "", 0));
    ASSERT_TRUE(db.OpenRecordset("select * from t_macaddr", 3, 1, 1));
    std::size_t rows = 0;
    std::string first, last;
    for (; !db.IsEOF() && rows < 300000; ++rows) {
        last = db.GetFieldText("p_mac", "NULL");
        if (rows == 0)
            first = last;
        db.MoveNext();
    }
    EXPECT_EQ(rows, 200000u);
    EXPECT_FALSE(db.RecordsetFailed());
    EXPECT_EQ(first, "02:4B:56:00:00:01");
    EXPECT_EQ(last, "02:4B:56:12:34:56");
}

TEST(AdoDatabaseDateText, DaysAndTimeOfDay)
{
    using namespace std::chrono;
    const auto day = [](year_month_day d) {
        return static_cast<double>((sys_days{d} - sys_days{year{1899} / December / 30}).count());
    };
    struct Case {
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {day(2016y / March / 7) + (9 * 3600 + 5 * 60 + 3) / 86400.0, "2016-03-07 09:05:03"},
        {0.0, "1899-12-30 00:00:00"},
        {0.5, "1899-12-30 12:00:00"},
        {day(2000y / February / 29), "2000-02-29 00:00:00"},
        {day(2016y / March / 7) + 86399.6 / 86400.0, "2016-03-08 00:00:00"}, // rounds to the second
        {-1.25, "1899-12-29 06:00:00"},                                      // before day 0
        {day(9999y / December / 31) + 0.5, "9999-12-31 12:00:00"},
        {1e9, ""},
        {-1e9, ""},
        {std::numeric_limits<double>::quiet_NaN(), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAdoDatabase::DateText(c.value), c.text) << c.value;
}

// Each thread has its own instance; calls into the library take turns.
TEST_F(AdoDatabaseTest, InstancesOnSeveralThreadsAtOnce)
{
    Copy("db.mdb");
    Copy("db-2003.mdb", "db2003.mdb");
    const std::string connections[2] = {ConnectionTo(station_.FilePath("db.mdb")),
                                        ConnectionTo(station_.FilePath("db2003.mdb"))};
    SetTraceHook(nullptr); // the hook's vector is not shared between threads
    std::vector<std::vector<Row>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                CAdoDatabase db;
                if (db.Open(connections[t % 2], "", "", 0) && db.OpenRecordset("select * from t_macaddr", 3, 1, 1))
                    results[t] = ReadAll(db);
                else
                    results[t].clear();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const auto& rows : results)
        ExpectRows(rows, kRegisterRows);
}

} // namespace
