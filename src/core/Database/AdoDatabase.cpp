/*
 * Reads Access .mdb tables through mdbtools behind an ADO-style interface. Open resolves the Data
 * Source of a connection string to a regular file and keeps the opened handle; OpenRecordset
 * accepts only SELECT * or a column list FROM one table, loads its definition and fetches the
 * first row. IsEOF, MoveNext and GetFieldText then walk the rows forward, returning each field as
 * text converted by its column type. At most one recordset is open at a time, and closing the
 * connection or opening another recordset frees it. Every mdbtools call is made while a CMdbGuard
 * is held, and short-scan traces are written after it is released.
 */
#include "Database/AdoDatabase.h"

#include "Database/MdbGuard.h"
#include "hmsg/Trace.h"

#include <glib.h>
// glib before mdbtools
#include <mdbtools.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

// The queries OpenRecordset understands: SELECT * | name [, name ...] FROM name [;]
struct CAdoDatabase::Query {
    std::string table;
    std::vector<std::string> columns; // empty: all
};

namespace {

constexpr int kOffsetMask = 0x1fff; // row offsets on a data page; the top bits are flags

// Only these four ASCII blanks count; they separate words both in connection strings and in
// queries.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lengths must match first; only ASCII letters are folded, so bytes from 0x80 up must match
// exactly.
bool EqualNoCase(const std::string& a, const char* b)
{
    const std::size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

std::string Trim(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// The value of "Data Source" in a connection string of key=value pairs separated by ";".
// A value may be quoted with " or ' (a doubled quote inside stands for one).
bool FindDataSource(const std::string& connection, std::string& value)
{
    std::size_t pos = 0;
    const std::size_t n = connection.size();
    // Each turn handles one key=value piece starting at pos; when no '=' is left, there is no key
    // to read and the search fails.
    while (pos < n) {
        const std::size_t eq = connection.find('=', pos);
        const std::size_t semi = connection.find(';', pos);
        if (eq == std::string::npos)
            return false;
        if (semi != std::string::npos && semi < eq) { // a piece without "="
            // For example, in "a;Data Source=x.mdb" the piece "a" is skipped.
            pos = semi + 1;
            continue;
        }
        // The key is trimmed and later compared without case, so " DATA SOURCE =" matches, but a
        // doubled blank inside the key does not.
        const std::string key = Trim(connection.substr(pos, eq - pos));
        std::size_t p = eq + 1;
        while (p < n && IsBlank(connection[p]))
            ++p;
        std::string text;
        // A quoted value runs to the matching quote, and a doubled quote adds one quote to the
        // text: 'it''s.mdb' gives it's.mdb.
        if (p < n && (connection[p] == '"' || connection[p] == '\'')) {
            const char quote = connection[p++];
            bool closed = false;
            while (p < n) {
                if (connection[p] == quote) {
                    if (p + 1 < n && connection[p + 1] == quote) {
                        text += quote;
                        p += 2;
                        continue;
                    }
                    ++p;
                    closed = true;
                    break;
                }
                text += connection[p++];
            }
            // An unterminated quote ends the whole search with false, even if a Data Source piece
            // comes later.
            if (!closed)
                return false;
            while (p < n && connection[p] != ';')
                ++p;
        } else {
            const std::size_t end = connection.find(';', p);
            text = Trim(connection.substr(p, end == std::string::npos ? std::string::npos : end - p));
            p = end == std::string::npos ? n : end;
        }
        // The first Data Source piece wins; later ones are never read.
        if (EqualNoCase(key, "data source")) {
            value = text;
            return true;
        }
        // p stands on the ';' or at the end, so p + 1 either steps past the separator or ends the
        // loop.
        pos = p + 1;
    }
    return false;
}

// The absolute path of the file a connection string names.
bool DataSourcePath(const std::string& connection, std::string& path)
{
    // An empty Data Source is refused. Backslashes become slashes so a Windows-style path works
    // here. A relative path is resolved against the current directory, and lexically_normal
    // removes . and .. without touching the disk: data\..\db.mdb becomes <cwd>/db.mdb.
    std::string source;
    if (!FindDataSource(connection, source) || source.empty())
        return false;
    for (char& c : source) {
        if (c == '\\')
            c = '/';
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(source, error);
    if (error)
        return false;
    path = absolute.lexically_normal().string();
    return true;
}


// Reads a query left to right, with pos_ as the cursor shared by every helper; any failure ends
// Read with false.
class CQueryReader {
public:
    explicit CQueryReader(const std::string& text) : text_(text) {}

    // Example: "SELECT a, [b c] FROM t;" yields columns a and "b c" and table t, while "SELECT *
    // FROM t WHERE x=1" fails because text is left after the table name.
    bool Read(CAdoDatabase::Query& query)
    {
        if (!Keyword("select"))
            return false;
        SkipBlanks();
        // '*' leaves query.columns empty, which ReadTable takes as every column.
        if (pos_ < text_.size() && text_[pos_] == '*') {
            ++pos_;
        } else {
            for (;;) {
                std::string name;
                if (!Name(name))
                    return false;
                query.columns.push_back(name);
                SkipBlanks();
                if (pos_ < text_.size() && text_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                break;
            }
        }
        if (!Keyword("from") || !Name(query.table))
            return false;
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == ';')
            ++pos_;
        SkipBlanks();
        return pos_ == text_.size();
    }

private:
    // Bytes from 0x80 up count as name characters, so UTF-8 names need no brackets.
    static bool IsNameChar(char c)
    {
        const auto u = static_cast<unsigned char>(c);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || u >= 0x80;
    }

    void SkipBlanks()
    {
        while (pos_ < text_.size() && IsBlank(text_[pos_]))
            ++pos_;
    }

    bool Word(std::string& word)
    {
        SkipBlanks();
        const std::size_t begin = pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_]))
            ++pos_;
        word = text_.substr(begin, pos_ - begin);
        return !word.empty();
    }

    bool Keyword(const char* keyword)
    {
        std::string word;
        return Word(word) && EqualNoCase(word, keyword);
    }

    // A bracketed name may hold any character but ']' and must not be empty. A bare name may not
    // be FROM or SELECT, so "SELECT FROM t" fails instead of reading FROM as a column. Both kinds
    // are limited to MDB_MAX_OBJ_NAME bytes.
    bool Name(std::string& name)
    {
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == '[') {
            const std::size_t end = text_.find(']', pos_ + 1);
            if (end == std::string::npos || end == pos_ + 1)
                return false;
            name = text_.substr(pos_ + 1, end - pos_ - 1);
            pos_ = end + 1;
            return name.size() <= MDB_MAX_OBJ_NAME;
        }
        if (!Word(name))
            return false;
        return name.size() <= MDB_MAX_OBJ_NAME && !EqualNoCase(name, "from") &&
               !EqualNoCase(name, "select");
    }

    // A reference: the query text must outlive the reader, as the caller's sql does in
    // OpenRecordset.
    const std::string& text_;
    std::size_t pos_ = 0;
};

// memcpy reads the value from any byte offset of the page, with no alignment needed.
template <typename T>
T LoadLittleEndian(const unsigned char* p)
{
    T value{};
    std::memcpy(&value, p, sizeof value); // the station runs on little-endian machines
    return value;
}

// Output longer than 511 characters is cut to fit the buffer, and "%f" of a large double can be
// that long. A formatting error gives empty text.
std::string Printf(const char* format, double value)
{
    char buffer[512];
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    if (n < 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                           : sizeof buffer - 1);
}

std::string PrintInt(const char* format, long value)
{
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

// Owns the open handle; Release may be called again after it has closed the handle.
struct CAdoDatabase::Connection {
    MdbHandle* handle = nullptr; // closed under the guard by Release
    void Release()
    {
        if (handle != nullptr) {
            CMdbGuard guard;
            mdb_close(handle);
            handle = nullptr;
        }
    }
    ~Connection() { Release(); }
};

struct CAdoDatabase::Recordset {
    MdbTableDef* table = nullptr; // freed under the guard by Release
    std::vector<unsigned> columns; // indexes into the table's columns, in query order
    std::vector<MdbField> fields;  // the current row, cracked on first use
    std::vector<char> text;        // conversion buffer for text values
    // Rows fetched so far, compared with the header's num_rows to tell the end of the table from a
    // scan that stopped short.
    unsigned long rowsRead = 0;
    bool atRow = false;
    // cracked and crackFailed cache one Crack result per row; Fetch clears both.
    bool cracked = false;
    bool crackFailed = false;
    // Set once a fetch fails before num_rows rows were read, and never cleared.
    bool failed = false;

    void Release()
    {
        if (table != nullptr) {
            CMdbGuard guard;
            mdb_free_tabledef(table);
            table = nullptr;
        }
    }
    ~Recordset() { Release(); }

    // Reads the next row into the table's page buffer. Call under the guard.
    bool Fetch()
    {
        cracked = false;
        crackFailed = false;
        if (mdb_fetch_row(table) != 0) {
            ++rowsRead;
            return true;
        }
        // Example: the header says 10 rows and the eighth fetch fails with 7 read, so failed is
        // set; after all 10 rows, a failing fetch is the normal end.
        if (rowsRead < table->num_rows)
            failed = true;
        return false;
    }

    // The trace of a scan that stopped short. Call outside the guard, so that the trace
    // hook does not run under the library's lock.
    void TraceShortScan() const
    {
        Trace("记录集未读完: 读到 " + std::to_string(rowsRead) + " 行, 表头记 " + std::to_string(table->num_rows) +
              " 行\n");
    }

    // Finds the current row's fields and null mask again (the library keeps them only
    // while it binds). Call under the guard.
    bool Crack()
    {
        if (cracked)
            return !crackFailed;
        cracked = true;
        crackFailed = true;
        MdbHandle* mdb = table->entry->mdb;
        // The code takes cur_row - 1 as the current row, so 0 means nothing has been fetched.
        if (table->cur_row == 0)
            return false;
        int start = 0;
        size_t size = 0;
        if (mdb_find_row(mdb, static_cast<int>(table->cur_row - 1), &start, &size) != 0 || size == 0)
            return false;
        start &= kOffsetMask;
        // fields must hold every column of the table, which ReadTable ensures by sizing it to
        // num_cols.
        if (mdb_crack_row(table, start, size, fields.data()) < 0)
            return false;
        crackFailed = false;
        return true;
    }

    // The text of one field of the current row. Call under the guard.
    bool FieldText(unsigned index, std::string& out)
    {
        if (!Crack())
            return false;
        MdbHandle* mdb = table->entry->mdb;
        // index is a column index of the table, not a position in the query.
        auto* column = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, index));
        const MdbField& field = fields[index];
        if (column->col_type == MDB_BOOL) { // the null bit holds the value
            out.assign(1, field.is_null ? '0' : '1');
            return true;
        }
        if (field.is_null)
            return false;
        const long pageSize = mdb->fmt->pg_size;
        // The field must lie within one page, so the reads below stay inside pg_buf.
        if (field.siz < 0 || field.start < 0 || field.start + field.siz > pageSize)
            return false;
        const unsigned char* data = mdb->pg_buf + field.start;
        const auto size = static_cast<std::size_t>(field.siz);
        switch (column->col_type) {
        case MDB_BYTE:
            // The byte as one character; a zero byte ends the text at once.
            if (size < 1)
                return false;
            out.assign(data[0] == 0 ? 0 : 1, static_cast<char>(data[0]));
            return true;
        case MDB_INT:
            if (size < 2)
                return false;
            out = PrintInt("%ld", LoadLittleEndian<std::int16_t>(data));
            return true;
        case MDB_LONGINT:
            if (size < 4)
                return false;
            out = PrintInt("%ld", LoadLittleEndian<std::int32_t>(data));
            return true;
        case MDB_FLOAT:
            if (size < 4)
                return false;
            out = Printf("%f", static_cast<double>(LoadLittleEndian<float>(data)));
            return true;
        case MDB_DOUBLE:
            if (size < 8)
                return false;
            out = Printf("%f", LoadLittleEndian<double>(data));
            return true;
        case MDB_DATETIME:
            if (size < 8)
                return false;
            out = CAdoDatabase::DateText(LoadLittleEndian<double>(data));
            return !out.empty();
        case MDB_NUMERIC: {
            // Sign byte, then the 96-bit mantissa in 32-bit groups, most significant first:
            // the low 32 bits are the last group.
            if (size < 17)
                return false;
            // Only the last group, bytes 13 to 16, is used, then divided by ten col_scale times:
            // 12345 with scale 2 gives "123.450000".
            double value = static_cast<double>(LoadLittleEndian<std::uint32_t>(data + 13));
            for (int i = 0; i < column->col_scale; ++i)
                value /= 10;
            if ((data[0] & 0x80) != 0)
                value = -value;
            out = Printf("%f", value);
            return true;
        }
        case MDB_TEXT: {
            // Zero-filled room for three output bytes per input byte plus 16; the text is taken up
            // to the first zero byte.
            text.assign(size * 3 + 16, '\0');
            mdb_unicode2ascii(mdb, reinterpret_cast<const char*>(data), size, text.data(), text.size());
            out.assign(text.data(), strnlen(text.data(), text.size()));
            return true;
        }
        case MDB_MEMO: {
            char* value = mdb_col_to_string(mdb, mdb->pg_buf, field.start, MDB_MEMO, field.siz);
            if (value == nullptr)
                return false;
            // The copy stops at bind_size or at the first zero byte, and the library's string is
            // then freed with g_free.
            out.assign(value, strnlen(value, mdb->bind_size));
            g_free(value);
            return true;
        }
        default: // currency, binary, OLE object, replication id, attachment: no text
            return false;
        }
    }
};

CAdoDatabase::CAdoDatabase() = default;

// Close frees the recordset before the connection, since its table refers to the connection's
// handle; the explicit resets keep that order whether or not Close found anything open.
CAdoDatabase::~CAdoDatabase()
{
    Close();
    recordset_.reset();
    connection_.reset();
}

// Any open connection is closed first, so a failed Open leaves none open. The user, password and
// option arguments are ignored. The path must name an existing regular file before mdb_open sees
// it.
bool CAdoDatabase::Open(const std::string& connection, const std::string&, const std::string&, int)
{
    Close();
    std::string path;
    struct stat info {};
    if (!DataSourcePath(connection, path) || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        Trace("数据库打开失败！\n");
        return false;
    }
    auto opened = std::make_unique<Connection>();
    {
        CMdbGuard guard;
        opened->handle = mdb_open(path.c_str(), MDB_NOFLAGS);
        // A file that opens but has no readable catalogue is not an Access database.
        if (opened->handle != nullptr && mdb_read_catalog(opened->handle, MDB_TABLE) == nullptr) {
            mdb_close(opened->handle);
            opened->handle = nullptr;
        }
    }
    if (opened->handle == nullptr) {
        Trace("数据库打开失败！\n");
        return false;
    }
    // connection_ is replaced only after the file opened and its catalogue was read.
    connection_ = std::move(opened);
    Trace("数据库打开成功！\n");
    return true;
}

// Returns false when no connection was open; otherwise frees the recordset and then the
// connection.
bool CAdoDatabase::Close()
{
    if (!connection_)
        return false;
    CloseRecordset();
    connection_.reset();
    return true;
}

// The current recordset is freed even when the new query is refused. A scan that stops short still
// yields a recordset, and RecordsetFailed tells the caller.
bool CAdoDatabase::OpenRecordset(const std::string& sql, int, int, int)
{
    CloseRecordset();
    if (!connection_)
        return false;
    Query query;
    if (!CQueryReader(sql).Read(query)) {
        Trace("不支持的查询: " + sql + "\n");
        return false;
    }
    auto opened = std::make_unique<Recordset>();
    if (!ReadTable(*opened, query))
        return false;
    if (opened->failed)
        opened->TraceShortScan();
    recordset_ = std::move(opened);
    return true;
}

bool CAdoDatabase::ReadTable(Recordset& opened, const Query& query)
{
    CMdbGuard guard;
    std::vector<char> tableName(query.table.begin(), query.table.end());
    tableName.push_back('\0');
    MdbTableDef* table = mdb_read_table_by_name(connection_->handle, tableName.data(), MDB_TABLE);
    if (table == nullptr)
        return false;
    bool ok = mdb_read_columns(table) != nullptr && table->num_cols > 0;
    if (ok) {
        if (query.columns.empty()) {
            for (unsigned i = 0; i < table->num_cols; ++i)
                opened.columns.push_back(i);
        }
        // Each requested name takes the first column that matches without case. A name with no
        // match fails the whole query, and a name given twice is listed twice.
        for (const std::string& name : query.columns) {
            bool found = false;
            for (unsigned i = 0; i < table->num_cols && !found; ++i) {
                auto* column = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, i));
                if (g_ascii_strcasecmp(column->name, name.c_str()) == 0) {
                    opened.columns.push_back(i);
                    found = true;
                }
            }
            ok = ok && found;
        }
    }
    if (!ok) {
        // opened does not own the definition yet, so it is freed here.
        mdb_free_tabledef(table);
        return false;
    }
    opened.table = table;
    // Sized for all columns, since cracking fills every field even when the query picks only a
    // few.
    opened.fields.resize(table->num_cols);
    mdb_rewind_table(table);
    // The first row is fetched at once, so IsEOF is right straight after opening; an empty table
    // leaves atRow false.
    opened.atRow = opened.Fetch();
    return true;
}

void CAdoDatabase::CloseRecordset()
{
    recordset_.reset();
}

bool CAdoDatabase::IsEOF()
{
    return !recordset_ || !recordset_->atRow;
}

void CAdoDatabase::MoveNext()
{
    if (!recordset_ || !recordset_->atRow)
        return;
    {
        CMdbGuard guard;
        recordset_->atRow = recordset_->Fetch();
    }
    if (recordset_->failed)
        recordset_->TraceShortScan();
}

// Only columns named in the query can be found, matched without case. defaultText comes back when
// there is no row, the column was not selected, the field is null, or its type has no text; a null
// yes/no field reads as "0".
std::string CAdoDatabase::GetFieldText(const std::string& column, const std::string& defaultText)
{
    if (!recordset_ || !recordset_->atRow)
        return defaultText;
    CMdbGuard guard;
    MdbTableDef* table = recordset_->table;
    for (unsigned index : recordset_->columns) {
        auto* entry = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, index));
        if (g_ascii_strcasecmp(entry->name, column.c_str()) != 0)
            continue;
        std::string text;
        return recordset_->FieldText(index, text) ? text : defaultText;
    }
    return defaultText;
}

bool CAdoDatabase::RecordsetFailed() const
{
    return recordset_ && recordset_->failed;
}

// The whole part counts days from the base date in the code, and the fraction, taken without its
// sign, is the time of day. Example: -1.25 gives day -1 at 06:00:00, and 1.5 gives day 1 at
// 12:00:00.
std::string CAdoDatabase::DateText(double value)
{
    // Dates the Access engine accepts: years 100 to 9999.
    if (!std::isfinite(value) || value < -657434.0 || value >= 2958466.0)
        return {};
    const double whole = std::trunc(value);
    auto day = static_cast<long>(whole);
    long seconds = std::lround(std::fabs(value - whole) * 86400.0);
    // Rounding can reach a full day: a fraction of 0.999999999 gives 86400 seconds, which becomes
    // 00:00:00 of the next day.
    if (seconds >= 86400) {
        seconds -= 86400;
        ++day;
    }
    using namespace std::chrono;
    const year_month_day date{sys_days{year{1899} / December / 30} + days{day}};
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                seconds / 3600, (seconds / 60) % 60, seconds % 60);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}
