#include "download/AutoMac.h"

#include "Database/MacLookupProcess.h"
#include "Database/MacRegister.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "download/Download.h"
#include "records/RecordBook.h"

#include <algorithm>
#include <cstdio>

namespace {

// The register's format check answers quietly here: the job's log says what is wrong.
class CQuietNotifier : public INotifier {
public:
    void MessageBox(const std::string&) override {}
};

constexpr std::uint32_t kLastSuffix = 0xFFFFFF;

bool HasPrefix(const MacOctets& mac)
{
    return mac[0] == 0x02 && mac[1] == 0x4B && mac[2] == 0x56;
}

std::uint32_t Suffix(const MacOctets& mac)
{
    return (std::uint32_t{mac[3]} << 16) | (std::uint32_t{mac[4]} << 8) | mac[5];
}

MacOctets FromSuffix(std::uint32_t suffix)
{
    return {0x02, 0x4B, 0x56, static_cast<std::uint8_t>(suffix >> 16), static_cast<std::uint8_t>(suffix >> 8),
            static_cast<std::uint8_t>(suffix)};
}

} // namespace

CAutoMac::CAutoMac(std::vector<MacOctets> recorded, RegisterLookup lookUp)
    : recorded_(std::move(recorded)), lookUp_(std::move(lookUp))
{
}

std::string CAutoMac::Format(std::uint32_t suffix)
{
    char text[24];
    std::snprintf(text, sizeof text, "02:4B:56:%02X:%02X:%02X", (suffix >> 16) & 0xFFu, (suffix >> 8) & 0xFFu,
                  suffix & 0xFFu);
    return text;
}

CAutoMac::Choice CAutoMac::Next(const std::string& mac0, const std::string& mac1, bool second) const
{
    Choice choice;
    CQuietNotifier quiet;
    CMacRegister format(quiet);
    // The register's own format check (its prefix spelt as it spells it), and single colons
    // as the MAC stage sends them.
    auto read = [&](const char* name, const std::string& text, std::uint32_t& suffix) {
        MacOctets octets{};
        if (!format.CheckMacFormat(text) || !ParseMacText(text, MacColons::Single, octets)) {
            choice.problem = std::string(name) + " \"" + text + "\" 不符合 MAC 寄存器的格式(02:4B:56:XX:XX:XX)";
            return false;
        }
        suffix = Suffix(octets);
        return true;
    };
    std::uint32_t highest = 0;
    if (!read("mac0", mac0, highest))
        return choice;
    std::uint32_t suffix1 = 0;
    if (second) {
        if (!read("mac1", mac1, suffix1))
            return choice;
        highest = std::max(highest, suffix1);
    }
    // Every address the records hold is at or below the highest, so none is chosen again.
    for (const MacOctets& mac : recorded_) {
        if (HasPrefix(mac))
            highest = std::max(highest, Suffix(mac));
    }

    int usedInRegister = 0;
    // The first address from `from` on that the register does not hold.
    auto nextFree = [&](std::uint64_t from, std::uint32_t& found) {
        for (std::uint64_t candidate = from; candidate <= kLastSuffix; ++candidate) {
            const auto value = static_cast<std::uint32_t>(candidate);
            switch (lookUp_(FromSuffix(value))) {
            case Register::Free:
                found = value;
                return true;
            case Register::Used:
                ++choice.skipped;
                if (++usedInRegister > kMaxRegisterSkips) {
                    choice.problem = "接下来超过 " + std::to_string(kMaxRegisterSkips) + " 个地址都已登记在 MAC 寄存器中";
                    return false;
                }
                continue;
            case Register::Unreadable:
                choice.problem = "MAC 寄存器 db.mdb 读不出，无法确认下一个地址未被使用";
                return false;
            }
        }
        choice.problem = "前缀 02:4B:56 的地址已经用完(最高 02:4B:56:FF:FF:FF)";
        return false;
    };
    std::uint32_t next0 = 0;
    if (!nextFree(std::uint64_t{highest} + 1, next0))
        return choice;
    choice.mac0 = Format(next0);
    if (second) {
        std::uint32_t next1 = 0;
        if (!nextFree(std::uint64_t{next0} + 1, next1)) {
            choice.mac0.clear();
            return choice;
        }
        choice.mac1 = Format(next1);
    }
    choice.ok = true;
    return choice;
}

void CDownload::AdvancePlanMacs()
{
    const PlanSnapshot& plan = Plan();
    const bool second = plan.useSecondMac == 1;
    const std::string connection = CMacRegister::ConnectionString(ProgramDir());
    const CAutoMac picker(CRecordBook().SentMacs(), [&](const MacOctets& mac) {
        if (Stopped())
            return CAutoMac::Register::Unreadable; // nothing more is looked up or written
        switch (RunMacLookup(connection, mac)) {
        case RegisterScan::Free:
            return CAutoMac::Register::Free;
        case RegisterScan::Used:
            return CAutoMac::Register::Used;
        case RegisterScan::OpenFailed:
        case RegisterScan::ReadFailed:
            break;
        }
        return CAutoMac::Register::Unreadable;
    });
    const CAutoMac::Choice choice = picker.Next(plan.mac0, plan.mac1, second);
    const std::string notWritten = "，未自动更新方案的 MAC 地址，请在选项中设置下一块板的地址\r\n";
    if (!choice.ok) {
        Log("->automac: " + choice.problem + notWritten);
        return;
    }
    // Someone may have set the plan's addresses while the job ran: theirs stay.
    CIniFile ini(IniPath());
    const CIniValues now = ini.ReadAll();
    if (now.GetString(plan.plan.name, "mac0", "") != plan.mac0 ||
        (second && now.GetString(plan.plan.name, "mac1", "") != plan.mac1)) {
        Log("->automac: 方案 " + plan.plan.name + " 的 MAC 地址在下载期间被修改过" + notWritten);
        return;
    }
    // Two writes, each an atomic replace. mac1 goes first: when a write fails the plan keeps
    // its old mac0 at least, an address the next job's check of reused addresses names.
    if ((second && !ini.WriteString(plan.plan.name, "mac1", choice.mac1)) ||
        !ini.WriteString(plan.plan.name, "mac0", choice.mac0)) {
        Log("->automac: 无法写入 download.ini" + notWritten);
        return;
    }
    std::string line = "->automac: 方案 " + plan.plan.name + " 的下一块板使用 mac0 " + choice.mac0;
    if (second)
        line += "，mac1 " + choice.mac1;
    if (choice.skipped > 0)
        line += "(跳过 " + std::to_string(choice.skipped) + " 个已用过的地址)";
    Log(line + "\r\n");
}
