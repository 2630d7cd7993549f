// The MAC address register: the factory's Access file db.mdb in the program directory,
// table t_macaddr, column p_mac, one row per address already given to a board. The station
// only reads it.
//
// CheckMacFormat and IsMacUsed tell the operator about every failure themselves, through the
// notifier the front end gives (a message box in the window, stderr in kelvane-cli).
#pragma once

#include "hmsg/Controls.h"

#include <string>

class CMacRegister {
public:
    // The station's manufacturer prefix: the first three pieces of every address.
    static constexpr const char* kPrefix[3] = {"02", "4B", "56"};

    // Result of a look-up in the register, with a register that cannot be read told apart
    // from a free address.
    enum class Lookup { Free, Used, Unreadable };

    explicit CMacRegister(INotifier& notifier) : notifier_(notifier) {}

    // True when text is the prefix and three hexadecimal octets, six pieces separated by
    // colons. Shows "MACaddr Error!" when it is not.
    bool CheckMacFormat(const std::string& text);

    // True when a row of the register holds the address (upper-cased) exactly; shows
    // "MACAddr Be Used!". False for a free address and, after its failure message, when the
    // register cannot be read.
    bool IsMacUsed(const std::string& text);

    // IsMacUsed with the same messages, telling a register that could not be read (missing,
    // not an Access file, no t_macaddr, cut short) from a free address.
    Lookup LookUp(const std::string& text);

    // The connection string of the register in programDir.
    static std::string ConnectionString(const std::string& programDir);

private:
    INotifier& notifier_;
};
