// The rtu-sim program's boot-ROM tools: the stand-in applets and the NAND boot header check,
// on a board that got its loader from the station.
#include "ChildRun.h"
#include "ProcessStation.h"
#include "RomBoard.h"
#include "TestBytes.h"
#include "config/Config.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const std::string kSim = RtuSimPath();

// The program with its arguments (paths without blanks); its output captured.
ChildResult RtuSim(const std::string& args)
{
    std::vector<std::string> argv{kSim};
    std::istringstream words(args);
    for (std::string word; words >> word;)
        argv.push_back(word);
    return RunChild(argv);
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    // The temporary stream closes at the end of the statement, so the file is complete before
    // rtu-sim reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

} // namespace

TEST(RtuSimProgram, StandInAppletsAndTheNandHeaderCheck)
{
    REQUIRE_PREREQUISITE(Executable(kSim), "rtu-sim is not built");
    const std::string station = FreshFolder("program-station");
    // --size sets each applet's length; the loop checks that all three files came out at 2048
    // bytes.
    const ChildResult applets = RtuSim("applets " + station + " --size 2048");
    EXPECT_EQ(applets.exitCode, 0);
    for (const char* name : {"applet-lowlevelinit-sam9x25.bin", "applet-extram-sam9x25.bin",
                             "applet-nandflash-sam9x25.bin"})
        EXPECT_EQ(std::filesystem::file_size(station + "/tcl_lib/at91sam9x25-ek/" + name), 2048u) << name;

    const std::string state = FreshFolder("program-board");
    const std::vector<std::uint8_t> loader = RandomBytes(5000, 41);
    // The same bytes go to the station's bin folder, which the plan names, and to the file that
    // flash-cmp compares with.
    WriteStationBytes("bin/loader.bin", loader);
    const std::string file = station + "/loader.bin";
    WriteFile(file, loader);
    // Before any download the NAND is blank, so the header check exits 1.
    EXPECT_EQ(RtuSim("flash-cmp --state " + state + " --nand-header " + file).exitCode, 1) << "blank NAND";

    {
        // This scope destroys the station and stops the board before flash-cmp opens the same
        // state folder.
        ASSERT_TRUE(rtusim::WriteStandInApplets(StationHome(), 2048, nullptr));
        RomBoard board(state, {});
        WriteStationFile("download.ini", "[Common]\r\nselect=0\r\nplan0=p\r\n[p]\r\nloader.bin=\\bin\\loader.bin\r\n");
        SerialPortName.Set(board.Port());
        CStation stationObject;
        ASSERT_EQ(stationObject.StartLoader(), 1);
        // The loader job must end within 60 s and report 1.
        ASSERT_TRUE(stationObject.Engine().WaitLoaderEnd(60000));
        EXPECT_EQ(stationObject.Engine().LastJobResult(), 1);
    }
    const ChildResult header = RtuSim("flash-cmp --state " + state + " --nand-header " + file);
    EXPECT_EQ(header.exitCode, 0) << header.out;
    EXPECT_NE(header.out.find("0xC0080405"), std::string::npos) << header.out;

    // The expected NAND start is 52 copies of the bytes 05 04 08 C0, the little-endian form of the
    // 0xC0080405 the header check printed, then the loader from byte 208 on.
    std::vector<std::uint8_t> image;
    for (int i = 0; i < 52; ++i)
        image.insert(image.end(), {0x05, 0x04, 0x08, 0xC0});
    image.insert(image.end(), loader.begin(), loader.end());
    WriteFile(file + ".img", image);
    // Compares the image file with the NAND from offset 0.
    EXPECT_EQ(RtuSim("flash-cmp --state " + state + " --nand 0 " + file + ".img").exitCode, 0);
}
