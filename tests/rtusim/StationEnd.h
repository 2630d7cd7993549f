// The station's end of a simulated board's console, for tests: opens the pseudo-terminal's
// slave raw and speaks the command handshake byte by byte, without the station's code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct HandshakeReply {
    bool ready = false;       // the board answered SOH with SYN
    std::string text;         // console text of the command (control bytes removed)
    int acks = 0;
    int enqs = 0;
    char end = 0;             // 0x16 finished, 0x18 failed, 0 nothing (bound reached)
    std::string raw;          // every byte after the command line went out
};

class StationEnd {
public:
    explicit StationEnd(const std::string& slavePath);
    StationEnd(const StationEnd&) = delete;
    StationEnd& operator=(const StationEnd&) = delete;
    ~StationEnd();

    bool Valid() const { return fd_ >= 0; }
    void Send(std::string_view bytes);
    // Reads until what came contains needle (or boundMs passed); returns all that came.
    std::string ReadUntil(std::string_view needle, int boundMs = 10000);
    // Reads until one of the bytes in stops arrives (or boundMs passed).
    std::string ReadUntilAny(std::string_view stops, int boundMs = 10000);
    // Sends "YYYYYYYY" until the banner shows; returns what came up to the prompt.
    std::string CatchBanner(int boundMs = 10000);
    // SOH, the line (with "\n" added), then everything up to SYN or CAN.
    HandshakeReply Command(const std::string& line, int boundMs = 20000);

private:
    int fd_ = -1;
};
