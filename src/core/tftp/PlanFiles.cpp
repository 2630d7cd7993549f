#include "tftp/PlanFiles.h"

#include "config/Config.h"
#include "tftp/TftpServer.h"

void LoadPlan(CTftpServer& server)
{
    server.ClearFiles();
    // Every image the download stages ask for is in the table, with its \bin\ default when
    // the plan leaves it empty: the server serves nothing that is not in the table.
    static const char* const kImages[] = {"loader.bin", "flashboot.bin", "target.img",
                                          "u-boot.bin", "zImage",        "test.bin"};
    for (const char* key : kImages) {
        const std::string value = CurrentPlanValue(key);
        server.AddFile(key, value.empty() ? std::string("\\bin\\") + key : value);
    }
    for (const char* key : {"mac0", "mac1"}) {
        const std::string value = CurrentPlanValue(key);
        if (!value.empty())
            server.AddFile(key, value);
    }
}
