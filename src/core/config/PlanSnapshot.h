// One plan for one job: the current plan of download.ini read once, with each image's bytes,
// when a job starts. The TFTP server serves the images from this copy and every stage takes
// its addresses, values and copy lengths from it, so a file or a setting changed during the
// job (by hand, or by the options sheet) changes nothing of the job.
#pragma once

#include "config/Config.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One image file of the plan as it was when the plan was read.
struct PlanImage {
    std::string key;  // the name the board asks for ("zImage")
    std::string path; // where the plan puts it
    bool present = false;    // a regular file was found and read
    std::uint64_t size = 0;  // bytes read (the file's size when too large to hold)
    std::shared_ptr<const std::string> bytes; // null when missing or too large to hold
    std::string sha256;      // lower-case hexadecimal digest of bytes; empty without bytes

    // The copy length a 32-bit count can carry: the size, or 0 for a missing file or one of
    // 2 GiB or more (the stages refuse both before the flash is touched).
    std::uint32_t CopySize() const;
};

struct PlanSnapshot {
    // The images a plan names, in the file table's order.
    static constexpr const char* kImageKeys[] = {"loader.bin", "flashboot.bin", "target.img",
                                                 "u-boot.bin", "zImage",        "test.bin"};
    // Images larger than this are not held: every flash region is far smaller, so the stage
    // refuses them by their size.
    static constexpr std::uint64_t kMaxHeldImage = 64u << 20;

    CurrentPlan plan;
    std::string pcIp;
    std::string rtuIp;    // as stored (the preparation writes the default back when empty)
    std::string mac0;
    std::string mac1;
    std::string bootargs;
    int useSecondMac = 1; // UseSecondMac when the plan was read
    // Keys of the plan's section that the Windows station never reads; off when missing.
    bool verify = false;  // "verify=1": each image written is read back (CRC-32) and compared
    bool automac = false; // "automac=1": a finished job moves mac0/mac1 on to the next free addresses
    std::vector<PlanImage> images;

    // The image of key; an empty, absent image for a key the plan does not name.
    const PlanImage& Image(std::string_view key) const;
};

// Reads download.ini once and every image of the current plan once.
std::shared_ptr<const PlanSnapshot> ReadPlanSnapshot();

// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);
