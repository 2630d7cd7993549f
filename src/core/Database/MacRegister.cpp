#include "Database/MacRegister.h"

#include "Database/AdoDatabase.h"
#include "config/Config.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The working copy of an address holds at most this many characters.
constexpr std::size_t kMacTextMax = 31;

std::string UpperAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

} // namespace

bool CMacRegister::CheckMacFormat(const std::string& text)
{
    // The text as a C string: it ends at its first NUL.
    const std::string work(text.c_str());
    bool ok = work.size() <= kMacTextMax;
    if (ok) {
        // Pieces between colons; a run of colons is one separator.
        std::vector<std::string> pieces;
        std::size_t pos = 0;
        while (pos < work.size()) {
            const std::size_t colon = work.find(':', pos);
            const std::size_t end = colon == std::string::npos ? work.size() : colon;
            if (end > pos)
                pieces.push_back(work.substr(pos, end - pos));
            pos = end + 1;
        }
        for (std::size_t i = 0; ok && i < pieces.size(); ++i) {
            if (i < 3) {
                ok = pieces[i] == kPrefix[i];
            } else {
                const long value = std::strtol(pieces[i].c_str(), nullptr, 16);
                ok = value >= 0 && value <= 0xFF;
            }
        }
        ok = ok && pieces.size() == 6;
    }
    if (!ok)
        notifier_.MessageBox("MACaddr Error!");
    return ok;
}

bool CMacRegister::IsMacUsed(const std::string& text)
{
    return LookUp(text) == Lookup::Used;
}

CMacRegister::Lookup CMacRegister::LookUp(const std::string& text)
{
    CAdoDatabase db;
    if (!db.Open(ConnectionString(ProgramDir()), "", "", 0)) {
        notifier_.MessageBox("Open DataBase failed!");
        return Lookup::Unreadable;
    }
    const std::string address = UpperAscii(text);
    if (!db.OpenRecordset("select * from t_macaddr", CAdoDatabase::adOpenStatic, CAdoDatabase::adLockReadOnly,
                          CAdoDatabase::adCmdText)) {
        notifier_.MessageBox("Read RecordSet Error!");
        db.CloseRecordset();
        db.Close();
        return Lookup::Unreadable;
    }
    while (!db.IsEOF()) {
        if (db.GetFieldText("p_mac", "NULL") == address) {
            db.CloseRecordset();
            db.Close();
            notifier_.MessageBox("MACAddr Be Used!");
            return Lookup::Used;
        }
        db.MoveNext();
    }
    // A scan that stopped short of the table's row count did not see the whole register.
    const bool incomplete = db.RecordsetFailed();
    db.CloseRecordset();
    db.Close();
    if (incomplete) {
        notifier_.MessageBox("Read RecordSet Error!");
        return Lookup::Unreadable;
    }
    return Lookup::Free;
}

std::string CMacRegister::ConnectionString(const std::string& programDir)
{
    std::string source = programDir + "\\db.mdb";
    // A folder name holding ";" or quotes would cut the pair short: quote the value then.
    if (source.find_first_of(";\"'") != std::string::npos || source.front() == ' ') {
        std::string quoted = "\"";
        for (char c : source) {
            quoted += c;
            if (c == '"')
                quoted += '"';
        }
        source = quoted + "\"";
    }
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + source + ";Persist Security Info=False";
}
