// The serial link to the board's debug console, on termios in raw mode.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

// Why the last Open failed: the step that failed, the device path it tried and the
// system's error number (0 when the step has none).
struct SerialOpenError {
    enum class Step {
        None,          // the last Open succeeded (or none was made)
        NoDevice,      // the port name maps to no device path
        Open,          // open(2) failed: error says why (ENOENT, EACCES, EBUSY, ...)
        NotCharDevice, // the path is not a character device
        Locked,        // another opener holds the device's lock
        Configure,     // the line could not be set up (not a terminal, for one)
    };
    Step step = Step::None;
    std::string path;
    int error = 0;
};

class CSerial {
public:
    CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;
    virtual ~CSerial();

    // 1 open (also when it already was: settings then unchanged), 0 failure.
    // parity: 0 none, 1 odd, 2 even, 3 mark, 4 space; stopBits: 0 one, 1 one and a half, 2 two.
    int Open(const std::string& portName, unsigned baudRate, unsigned char dataBits,
             unsigned char parity, unsigned char stopBits);
    // Why the last Open returned 0 (Step::None after a successful one).
    SerialOpenError LastOpenError() const;
    int Close();   // always 1; safe against a Read or Write running on another thread
    int IsOpen() const;
    int Read(void* buffer, int maxCount);        // never waits; 0 when nothing, closed or failed
    int Write(const void* buffer, int count);    // bounded by 5000 ms; 0 when closed
    // The same, but no byte more goes out once abort is true: the flag is looked at before
    // each piece, and WakeWriters() ends the wait for room of a Write whose flag is set.
    // Returns what went out before that.
    int Write(const void* buffer, int count, const std::atomic<bool>& abort);
    // Wakes a Write that waits for room so that it looks at its abort flag at once. Set the
    // flag first. A Write whose flag is not set goes on waiting.
    void WakeWriters();

    // Waits until input is pending or timeoutMs pass (or the port is closed); for pacing
    // loops that must wake the moment data arrives. Returns true when input is pending.
    // Returns false at once on a lost link (see LinkLost).
    bool WaitReadable(int timeoutMs);

    // True once the device has said that the link is gone: a hang-up (the far end of a
    // pseudo-terminal closed, a USB adapter unplugged) or a read or write error other than
    // "try again" (EIO, ENODEV, ...). Seen by Read, Write and WaitReadable; it stays set
    // until the port is closed, and Read and Write go on returning 0. A port that is closed
    // (or was never opened) has not lost its link.
    bool LinkLost() const;

    // "COM3" -> "/dev/ttyS2"; "/dev/x" as it stands; "ttyUSB0" -> "/dev/ttyUSB0".
    static std::string DevicePath(const std::string& portName);

    // The bound on one Write, 5000 ms unless changed (tests shorten it).
    void SetWriteTimeoutMs(int ms);

private:
    int WriteImpl(const void* buffer, int count, const std::atomic<bool>* abort);
    // Records that the device reported the link gone (what: the call and its error).
    void MarkLost(const char* what, int error);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};
