// Reused MAC addresses: before a download that sends MAC addresses starts, the addresses it
// would send are looked up in the records. One that a finished (successful) job already
// sent to a board gives a warning line saying when and in which job; re-flashing a repaired
// board with its own addresses is legitimate, so the front end asks (the window) or refuses
// on request (kelvane-cli download --refuse-reused-mac).
#pragma once

#include "config/PlanSnapshot.h"
#include "records/RecordBook.h"

#include <string>
#include <vector>

struct ReusedMac {
    std::string name;    // "mac0" or "mac1"
    std::string address; // as the plan holds it
    CJobRecord job;      // the latest successful job that sent it

    // The warning line for the console (with its line end).
    std::string WarningLine() const;
};

// The plan's addresses a download would send (mac0, and mac1 when the plan uses the second;
// none when sendsMacs is false) that a successful job in book already sent.
std::vector<ReusedMac> FindReusedMacs(const PlanSnapshot& plan, bool sendsMacs, const CRecordBook& book);

// The question the window puts, and the line kelvane-cli writes when it refuses.
std::string ReusedMacQuestion(const std::vector<ReusedMac>& reused);
std::string ReusedMacRefusalLine();
