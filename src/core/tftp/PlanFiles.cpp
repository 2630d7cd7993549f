#include "tftp/PlanFiles.h"

#include "config/Config.h"
#include "config/PlanSnapshot.h"
#include "tftp/TftpServer.h"

void LoadPlan(CTftpServer& server)
{
    server.ClearFiles();
    // Every image the download stages ask for is in the table, at the very path the stages
    // size it by (its \bin\ default when the plan leaves it empty): the server serves
    // nothing that is not in the table, and never another file than the one flashed.
    for (const char* key : PlanSnapshot::kImageKeys)
        server.AddFile(key, ResolvePlanPath(key));
    for (const char* key : {"mac0", "mac1"}) {
        const std::string value = CurrentPlanValue(key);
        if (!value.empty())
            server.AddFile(key, value);
    }
}

void LoadPlan(CTftpServer& server, const PlanSnapshot& plan)
{
    server.ClearFiles();
    for (const PlanImage& image : plan.images) {
        // A missing image stays named at its path, so the request is answered as a missing
        // file; the board's byte count then tells a file that came later from the plan's.
        if (image.bytes)
            server.AddImage(image.key, image.path, image.bytes);
        else
            server.AddFile(image.key, image.path);
    }
    if (!plan.mac0.empty())
        server.AddFile("mac0", plan.mac0);
    if (!plan.mac1.empty())
        server.AddFile("mac1", plan.mac1);
}
