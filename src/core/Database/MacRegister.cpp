#include "Database/MacRegister.h"

#include "config/Config.h"
#include "config/MacText.h"

#include <algorithm>

namespace {

// The working copy of an address holds at most this many characters.
constexpr std::size_t kMacTextMax = 31;

} // namespace

bool CMacRegister::CheckMacFormat(const std::string& text)
{
    // The text as a C string: it ends at its first NUL.
    const std::string work(text.c_str());
    bool ok = work.size() <= kMacTextMax;
    if (ok) {
        // The prefix pieces as text; a run of colons is one separator.
        std::size_t pos = 0;
        for (std::size_t i = 0; ok && i < 3; ++i) {
            while (pos < work.size() && work[pos] == ':')
                ++pos;
            const std::size_t end = std::min(work.find(':', pos), work.size());
            ok = work.compare(pos, end - pos, kPrefix[i]) == 0;
            pos = end;
        }
        MacOctets octets{};
        ok = ok && ParseMacText(work, MacColons::Collapsed, octets);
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
    std::optional<MacOctets> address;
    MacOctets octets{};
    if (ParseMacText(std::string(text.c_str()), MacColons::Collapsed, octets))
        address = octets;
    switch (RunMacLookup(ConnectionString(ProgramDir()), address, limits_)) {
    case RegisterScan::Used:
        notifier_.MessageBox("MACAddr Be Used!");
        return Lookup::Used;
    case RegisterScan::Free:
        return Lookup::Free;
    case RegisterScan::OpenFailed:
        notifier_.MessageBox("Open DataBase failed!");
        return Lookup::Unreadable;
    case RegisterScan::ReadFailed:
        break;
    }
    notifier_.MessageBox("Read RecordSet Error!");
    return Lookup::Unreadable;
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
