// A pseudo-terminal pair for tests. The test plays the far end (a board, a terminal) on the
// master side; the code under test opens SlavePath() as its serial device. The line starts
// raw (every byte passes unchanged, no echo). The master is closed with the object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class CPty {
public:
    CPty();
    CPty(const CPty&) = delete;
    CPty& operator=(const CPty&) = delete;
    ~CPty();

    bool Valid() const { return master_ >= 0; }
    int MasterFd() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }

    // Sends bytes to the slave side, waiting at most timeoutMs for room; returns the count sent.
    std::size_t Write(std::string_view bytes, int timeoutMs = 2000);
    // What the slave side sent: waits at most timeoutMs for the first bytes, then takes all
    // that is pending. Empty when nothing came.
    std::string ReadSome(int timeoutMs);
    // Reads until count bytes came or timeoutMs passed; returns what came.
    std::string ReadExactly(std::size_t count, int timeoutMs);
    // Reads until what came contains needle or timeoutMs passed; returns what came.
    std::string ReadUntil(std::string_view needle, int timeoutMs);
    // Bytes the slave side sent that wait to be read on the master.
    std::size_t Pending() const;

private:
    // One read of what is pending, waiting at most timeoutMs for it.
    std::string ReadOnce(int timeoutMs);

    int master_ = -1;
    std::string slavePath_;
};
