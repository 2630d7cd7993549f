// The plan a job works from: download.ini and every image read once, with sizes and digests.
#include "ProcessStation.h"

#include "config/Config.h"
#include "config/PlanSnapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

TEST(PlanSnapshot, HoldsEachImageAsItWasRead)
{
    WriteStationFile("download.ini", "[Net]\r\nPCIP=10.0.0.5\r\n[Common]\r\nselect=1\r\nplan1=rig\r\n"
                                     "[rig]\r\nzImage=\\bin\\k.bin\r\nmac0=02:4B:56:00:00:01\r\n"
                                     "bootargs=console=ttyS0\r\n");
    WriteStationFile("bin/k.bin", "abc");
    WriteStationFile("bin/target.img", "");
    RemoveStationFile("bin/u-boot.bin");
    RemoveStationFile("bin/test.bin");
    RemoveStationFile("bin/flashboot.bin");
    WriteSizedFile("bin/flashboot.bin", PlanSnapshot::kMaxHeldImage + 1);
    ASSERT_EQ(::mkfifo((StationHome() + "/bin/test.bin").c_str(), 0600), 0);

    const auto plan = ReadPlanSnapshot();
    RemoveStationFile("bin/test.bin");
    EXPECT_EQ(plan->plan.name, "rig");
    EXPECT_EQ(plan->pcIp, "10.0.0.5");
    EXPECT_EQ(plan->mac0, "02:4B:56:00:00:01");
    EXPECT_EQ(plan->bootargs, "console=ttyS0");

    const PlanImage& kernel = plan->Image("zImage");
    EXPECT_EQ(kernel.path, StationHome() + "/bin/k.bin");
    ASSERT_TRUE(kernel.bytes);
    EXPECT_EQ(*kernel.bytes, "abc");
    EXPECT_EQ(kernel.CopySize(), 3u);
    EXPECT_EQ(kernel.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const PlanImage& empty = plan->Image("target.img");
    EXPECT_TRUE(empty.present);
    EXPECT_EQ(empty.size, 0u);
    ASSERT_TRUE(empty.bytes);

    // Missing, not a regular file, or too large to hold: no bytes; a large file keeps its size
    // so that the stage refuses it by its region.
    EXPECT_FALSE(plan->Image("u-boot.bin").present);
    EXPECT_FALSE(plan->Image("test.bin").present);
    const PlanImage& large = plan->Image("flashboot.bin");
    EXPECT_FALSE(large.bytes);
    EXPECT_EQ(large.size, PlanSnapshot::kMaxHeldImage + 1);
    EXPECT_EQ(plan->Image("nothing").size, 0u);

    // The copy is the plan's, whatever happens to the files afterwards.
    WriteStationFile("bin/k.bin", "changed");
    EXPECT_EQ(*plan->Image("zImage").bytes, "abc");
    RemoveStationFile("bin/flashboot.bin");
}

} // namespace
