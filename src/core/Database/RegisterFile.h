// One reading of the register file, as the look-up process runs it: open the connection,
// scan t_macaddr and compare every row's p_mac with an address by value. This is the code
// that touches the Access file; the station itself never calls it, it starts the look-up
// program (src/maclookup) that does (see MacLookupProcess.h).
#pragma once

#include "config/MacText.h"

#include <functional>
#include <optional>
#include <string>

enum class RegisterScan {
    Free,       // the whole table was read and no row holds the address
    Used,       // a row holds the address
    OpenFailed, // the connection could not be opened
    ReadFailed  // the table could not be queried, or its scan stopped short
};

// Opens connection (a Jet connection string), then reads "select * from t_macaddr" row by row.
// A row whose p_mac reads as six octets (MacColons::Collapsed) equal to address ends the scan
// with Used; a NULL or a text that is not an address matches nothing. Without an address the
// table is still read to its end, so a damaged register is still told apart from a free one.
// opened, when given, is called once the connection is open.
RegisterScan ScanRegisterFile(const std::string& connection, const std::optional<MacOctets>& address,
                              const std::function<void()>& opened = {});
