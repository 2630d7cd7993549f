// The MAC address register: the factory's Access file db.mdb in the program directory,
// table t_macaddr, column p_mac, one row per address already given to a board. The station
// only reads it.
//
// CheckMacFormat and IsMacUsed tell the operator about every failure themselves, through the
// notifier the front end gives (a message box in the window, stderr in kelvane-cli).
//
// Addresses are compared by value: the typed address and every row are read as six octets of
// one or two hexadecimal digits (ParseMacText, runs of colons as one separator), so each
// spelling of a registered address is found. The file itself is read by the look-up program
// in a process of its own (MacLookupProcess.h): a damaged register never takes the station
// down, and a look-up that crashes or hangs reports the register as unreadable.
#pragma once

#include "Database/MacLookupProcess.h"
#include "hmsg/Controls.h"

#include <string>
#include <utility>

class CMacRegister {
public:
    // The station's manufacturer prefix: the first three pieces of every address.
    static constexpr const char* kPrefix[3] = {"02", "4B", "56"};

    // Result of a look-up in the register, with a register that cannot be read told apart
    // from a free address.
    enum class Lookup { Free, Used, Unreadable };

    explicit CMacRegister(INotifier& notifier, MacLookupLimits limits = {})
        : notifier_(notifier), limits_(std::move(limits))
    {
    }

    // True when text (at most 31 characters) is six pieces separated by colons (leading,
    // trailing and repeated colons skipped): the prefix pieces exactly as kPrefix spells them,
    // then three octets of one or two hexadecimal digits. Shows "MACaddr Error!" when it is not.
    bool CheckMacFormat(const std::string& text);

    // True when a row of the register holds the address (by value); shows "MACAddr Be Used!".
    // False for a free address and, after its failure message, when the register cannot be
    // read.
    bool IsMacUsed(const std::string& text);

    // IsMacUsed with the same messages, telling a register that could not be read (missing,
    // not an Access file, no t_macaddr, cut short, or its reader crashed or hung: "Open
    // DataBase failed!" before the file was open, "Read RecordSet Error!" after) from a free
    // address. A text that is not an address matches no row.
    Lookup LookUp(const std::string& text);

    // The connection string of the register in programDir.
    static std::string ConnectionString(const std::string& programDir);

private:
    INotifier& notifier_;
    MacLookupLimits limits_;
};
