// CAdoDatabase: the station's small database access class. One connection and one current
// record set, opened by a connection string and an SQL text, forward navigation over the
// rows and field access by column name.
//
// On Linux it reads the Access file itself through mdbtools (libmdb):
// - Open takes a Jet connection string; its "Data Source=" names the file (backslashes are
//   path separators; a relative name is taken from the current directory). The file is
//   opened read-only.
// - OpenRecordset understands the queries the station runs:
//       SELECT * FROM table
//       SELECT column [, column ...] FROM table
//   (keywords in any case, names bare or in [brackets]). Anything else is refused (false).
//   Every query is a plain scan of the table, one row in memory at a time.
// - A null value is recognised from the row's null mask and gives the caller's default.
// - A scan that ends with fewer rows than the table's header counts (a cut or damaged copy)
//   marks the record set as failed: see RecordsetFailed().
//
// No operation throws. Threads: an instance is used by one thread at a time. Several
// instances may be used from several threads at once; every call into mdbtools takes one
// process-wide lock (CMdbGuard), which also keeps the library's remarks off stderr.
#pragma once

#include <memory>
#include <string>

class CAdoDatabase {
public:
    // Values passed through from the platform's published enumerations.
    static constexpr int adOpenStatic = 3;
    static constexpr int adLockReadOnly = 1;
    static constexpr int adCmdText = 1;
    static constexpr int adStateOpen = 1;

    CAdoDatabase();
    virtual ~CAdoDatabase();
    CAdoDatabase(const CAdoDatabase&) = delete;
    CAdoDatabase& operator=(const CAdoDatabase&) = delete;

    bool Open(const std::string& connection, const std::string& user, const std::string& password,
              int options);
    bool Close();
    bool OpenRecordset(const std::string& sql, int cursorType, int lockType, int options);
    void CloseRecordset();
    bool IsEOF();
    void MoveNext();
    std::string GetFieldText(const std::string& column, const std::string& defaultText);

    // True when the current record set's scan stopped before the table's last row: the file
    // is cut short or damaged, and the rows seen so far are not the whole table.
    bool RecordsetFailed() const;

    // Text of an Access date/time value (days since 1899-12-30, the fraction is the time of
    // day) as "%Y-%m-%d %H:%M:%S", to the nearest second. Empty when out of range.
    static std::string DateText(double value);

    // A query as OpenRecordset has read it (defined with the class's code).
    struct Query;

private:
    struct Connection;
    struct Recordset;
    // Reads the table of query and its first row into opened.
    bool ReadTable(Recordset& opened, const Query& query);

    std::unique_ptr<Connection> connection_;
    std::unique_ptr<Recordset> recordset_;
};
