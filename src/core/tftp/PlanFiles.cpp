#include "tftp/PlanFiles.h"

#include "config/Config.h"
#include "tftp/TftpServer.h"

void LoadPlan(CTftpServer& server)
{
    server.ClearFiles();
    // Every image the download stages ask for is in the table, at the very path the stages
    // size it by (its \bin\ default when the plan leaves it empty): the server serves
    // nothing that is not in the table, and never another file than the one flashed.
    static const char* const kImages[] = {"loader.bin", "flashboot.bin", "target.img",
                                          "u-boot.bin", "zImage",        "test.bin"};
    for (const char* key : kImages)
        server.AddFile(key, ResolvePlanPath(key));
    for (const char* key : {"mac0", "mac1"}) {
        const std::string value = CurrentPlanValue(key);
        if (!value.empty())
            server.AddFile(key, value);
    }
}
