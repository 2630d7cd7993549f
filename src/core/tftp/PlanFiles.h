// Hands the current plan's images to the TFTP server's file table, as the console does
// when it loads the plan before a download.
#pragma once

class CTftpServer;

void LoadPlan(CTftpServer& server);
