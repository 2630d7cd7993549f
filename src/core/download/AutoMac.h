// The next MAC addresses of a plan with automac=1, chosen after a job that sent the plan's
// addresses to a board.
//
// Every address the station gives out has the register's prefix 02:4B:56; the rest of it, the
// last three octets, is read as one number. The highest one issued is the largest of: the
// plan's mac0, its mac1 when the second address is used, and every address with the prefix
// that the records say was sent to a board (whatever that job's result). The next mac0 is
// the first address above it that the register (db.mdb) does not hold (the records hold none
// above it); the next mac1 (when used) the first such address above the new mac0. Addresses
// are written as the register spells its prefix, upper case: "02:4B:56:12:34:57".
//
// Nothing is chosen when the plan's addresses fail the register's format check, when the
// register cannot be read (an address it holds could be given out twice), when it holds more
// than kMaxRegisterSkips of the addresses looked at, or when the prefix's range is used
// up (above 02:4B:56:FF:FF:FF): the caller then writes nothing and logs the reason.
#pragma once

#include "config/MacText.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CAutoMac {
public:
    // How the register answers for one address.
    enum class Register { Free, Used, Unreadable };
    using RegisterLookup = std::function<Register(const MacOctets&)>;

    // Registered addresses passed over before the choice gives up. Each look-up is a process
    // that reads the whole register (a few tenths of a second for 200,000 rows), and the
    // operator waits for them at the job's end.
    static constexpr int kMaxRegisterSkips = 16;

    struct Choice {
        bool ok = false;
        std::string mac0;
        std::string mac1;    // empty when the second address is not used
        int skipped = 0;     // addresses passed over because the register holds them
        std::string problem; // why nothing was chosen (a log line's middle part)
    };

    CAutoMac(std::vector<MacOctets> recorded, RegisterLookup lookUp);

    // The addresses for the next board after one that got mac0 (and mac1 when second).
    Choice Next(const std::string& mac0, const std::string& mac1, bool second) const;

    // "02:4B:56:XX:XX:XX" for the last three octets given as one number.
    static std::string Format(std::uint32_t suffix);

private:
    std::vector<MacOctets> recorded_;
    RegisterLookup lookUp_;
};
