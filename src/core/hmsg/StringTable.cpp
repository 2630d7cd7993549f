/*
 * Finds a numeric id's UTF-8 text by a linear search of a fixed table; an unknown id gives no
 * value, which ShowStatusId and AppendLogId treat as nothing to report.
 */
#include "hmsg/StringTable.h"

#include <array>
#include <utility>

std::optional<std::string> LoadStationString(unsigned id)
{
    static constexpr std::array<std::pair<unsigned, const char*>, 15> table{{
        {102, "选项"},
        {104, "Windows 通信端口初始化失败。"},
        {106, "OLE initialization failed.  Make sure that the OLE libraries are the correct version."},
        {128, "Kelvane V2"},
        {32773, "开始下载"},
        {32774, "停止下载"},
        {32775, "关闭串口"},
        {32776, "开始下载Loader"},
        {32777, "更新程序"},
        {57345, "就绪"},
        {59137, "大写"},
        {59138, "数字"},
        {59139, "滚动"},
        {57664, "关于 Tolvane V3.0"},
        {32772, "选项"},
    }};
    for (const auto& [key, text] : table)
        if (key == id)
            return std::string(text);
    return std::nullopt;
}
