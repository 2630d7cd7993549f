/*
 * Reads the register once through CAdoDatabase and sorts the outcome into the four RegisterScan
 * results.
 */
#include "Database/RegisterFile.h"

#include "Database/AdoDatabase.h"

RegisterScan ScanRegisterFile(const std::string& connection, const std::optional<MacOctets>& address,
                              const std::function<void()>& opened)
{
    CAdoDatabase db;
    if (!db.Open(connection, "", "", 0))
        return RegisterScan::OpenFailed;
    // Called after the open succeeds and before the query, so any later failure is reported as
    // ReadFailed.
    if (opened)
        opened();
    if (!db.OpenRecordset("select * from t_macaddr", CAdoDatabase::adOpenStatic, CAdoDatabase::adLockReadOnly,
                          CAdoDatabase::adCmdText)) {
        db.CloseRecordset();
        db.Close();
        return RegisterScan::ReadFailed;
    }
    while (!db.IsEOF()) {
        MacOctets row{};
        // The default "NULL" never parses as an address, so null rows match nothing; without an
        // address, every row is still read to the end.
        if (address && ParseMacText(db.GetFieldText("p_mac", "NULL"), MacColons::Collapsed, row) && row == *address) {
            db.CloseRecordset();
            db.Close();
            return RegisterScan::Used;
        }
        db.MoveNext();
    }
    // A scan that stopped short of the table's row count did not see the whole register.
    const bool incomplete = db.RecordsetFailed();
    db.CloseRecordset();
    db.Close();
    return incomplete ? RegisterScan::ReadFailed : RegisterScan::Free;
}
