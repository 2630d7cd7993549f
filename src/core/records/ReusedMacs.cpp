/*
 * Checks the MAC addresses a download would send against successful job rows, and words the
 * resulting warning, question and refusal text. FindReusedMacs parses each address to send, reads
 * the records once with all of them in anyMac, then walks the rows from newest to oldest for each
 * address and keeps the first row that sent it. The other functions only format text.
 */
#include "records/ReusedMacs.h"

std::string ReusedMac::WarningLine() const
{
    // A row with no plan shows "-".
    std::string where = "方案 " + (job.plan.empty() ? std::string("-") : job.plan);
    if (!job.host.empty())
        where += "，主机 " + job.host;
    if (!job.serialPort.empty())
        where += "，串口 " + job.serialPort;
    return "->警告: " + name + " " + address + " 已在 " + job.start + " 开始的" + job.kind + "作业中写入过板卡(" +
           where + ")。若不是返修同一块板，请先在选项中换用新的地址\r\n";
}

std::vector<ReusedMac> FindReusedMacs(const PlanSnapshot& plan, bool sendsMacs, const CRecordBook& book)
{
    std::vector<ReusedMac> reused;
    if (!sendsMacs)
        return reused;
    struct Sent {
        const char* name;
        const std::string& text;
    };
    // Sent refers into plan, and wanted keeps pointers into sent, so sent is complete before any
    // pointer is taken.
    std::vector<Sent> sent{{"mac0", plan.mac0}};
    if (plan.useSecondMac == 1)
        sent.push_back({"mac1", plan.mac1});
    // One pass over the records for both addresses.
    RecordFilter filter;
    filter.succeededOnly = true;
    std::vector<std::pair<const Sent*, MacOctets>> wanted;
    for (const Sent& s : sent) {
        MacOctets octets{};
        // An address that is not one is refused by the MAC stage itself.
        if (!ParseMacText(s.text, MacColons::Collapsed, octets))
            continue;
        wanted.emplace_back(&s, octets);
        filter.anyMac.push_back(octets);
    }
    if (wanted.empty())
        return reused;
    const std::vector<CJobRecord> rows = book.Read(filter);
    for (const auto& [s, octets] : wanted) {
        // The latest job that sent it.
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            if (row->Sent(octets)) {
                reused.push_back({s->name, s->text, *row});
                break;
            }
        }
    }
    return reused;
}

std::string ReusedMacQuestion(const std::vector<ReusedMac>& reused)
{
    std::string text = "下列 MAC 地址已写入过其他板卡:\n";
    for (const ReusedMac& r : reused)
        text += r.name + " " + r.address + " (" + r.job.start + "，方案 " + r.job.plan + ")\n";
    text += "若是返修同一块板，可以继续。仍要开始下载吗？";
    return text;
}

std::string ReusedMacRefusalLine()
{
    return "->MAC 地址已用过，按 --refuse-reused-mac 不开始下载。请在 download.ini 中换用新的地址\r\n";
}
