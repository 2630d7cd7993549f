// The boot-ROM automation object: the seven calls through which the loader job talks to the
// processor's boot ROM. Natively over the ROM's monitor protocol on a tty: the debug UART
// (a COMn name or a device, mapped as the serial port maps it) or the ROM's USB CDC device
// (/dev/ttyACM*). Each call returns nothing; results go out through the pointers, and the
// error value is 0 on success (SambaError in MonitorLink.h lists the others).
//
// Calls come from one thread at a time; Abort may come from any thread.
#pragma once

#include "samba/MonitorLink.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CAt91BootDll {
public:
    // The device list of ScanDevices: a table of kListEntries pointers to text buffers of
    // kListEntrySize bytes each.
    static constexpr int kListEntries = 10;
    static constexpr std::size_t kListEntrySize = 100;
    // The ROM's USB device.
    static constexpr unsigned kUsbVendor = 0x03EB;
    static constexpr unsigned kUsbProduct = 0x6124;

    CAt91BootDll();
    CAt91BootDll(const CAt91BootDll&) = delete;
    CAt91BootDll& operator=(const CAt91BootDll&) = delete;
    ~CAt91BootDll();

    // Fills the buffers with the device names of the ROM's USB links present ("/dev/ttyACM0"),
    // the rest with empty texts. Null entries are passed over.
    void ScanDevices(char* const* list);
    // *handle: nonzero when the link named by name (zero-terminated) is open, 0 otherwise.
    // A name whose device is a ttyACM (by its name or the device it leads to) is the USB
    // link; any other is the debug UART.
    void OpenLink(const char* name, std::int32_t* handle);
    // Releases the link; 0 or an unknown handle is passed over.
    void CloseLink(std::int32_t handle);
    void WriteWord(std::int32_t handle, std::uint32_t value, std::uint32_t address, std::int32_t* error);
    void WriteBlock(std::int32_t handle, std::uint32_t address, const std::uint8_t* data, std::uint32_t size,
                    std::int32_t* error);
    void ReadWord(std::int32_t handle, std::uint32_t* value, std::uint32_t address, std::int32_t* error);
    // Returns when the applet at address has finished: its mailbox then holds its results.
    void Go(std::int32_t handle, std::uint32_t address, std::int32_t* error);

    // Ends every wait of a call in progress at once (kAborted) and refuses calls until
    // Resume; only OpenLink's short, bounded connect still runs. For shutdown.
    void Abort();
    void Resume();

    // Bounds of the links' waits, for links opened from now on (tests shorten them).
    void SetTiming(const MonitorTiming& timing);
    // Where ScanDevices looks ("/sys" unless changed; tests give a tree of their own).
    void SetSysfsRoot(const std::string& root);

    // The ROM's USB devices under sysfsRoot: "/dev/ttyACMn" of each tty whose USB device
    // has the ROM's vendor and product id, in name order.
    static std::vector<std::string> UsbMonitors(const std::string& sysfsRoot);
    // True when portName leads to a ttyACM device: the USB flavour of the link.
    static bool IsUsbLink(const std::string& portName);

private:
    CMonitorLink* Link(std::int32_t handle);

    std::mutex lock_; // the table of links (Abort walks it from another thread)
    std::map<std::int32_t, std::unique_ptr<CMonitorLink>> links_;
    std::int32_t nextHandle_ = 1;
    MonitorTiming timing_;
    std::string sysfsRoot_ = "/sys";
    std::atomic<bool> abort_{false};
};
