// Hands the current plan's images to the TFTP server's file table, as the console does
// when it loads the plan before a download.
#pragma once

class CTftpServer;
struct PlanSnapshot;

// The table of the plan as download.ini names it now: every file is read when it is asked
// for (kelvane-cli serve, and the table the console starts with).
void LoadPlan(CTftpServer& server);
// The table of one job's plan: each image the plan read is served from that copy.
void LoadPlan(CTftpServer& server, const PlanSnapshot& plan);
