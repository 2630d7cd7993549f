#include "samba/UsbMonitorLink.h"

#include <thread>

std::int32_t CUsbMonitorLink::WritePiece(std::uint32_t address, std::span<const std::uint8_t> data)
{
    const std::int32_t error = SendText(MonitorCommand('S', address, static_cast<std::uint32_t>(data.size())));
    if (error != SambaError::kOk)
        return error;
    return Send(data);
}

std::int32_t CUsbMonitorLink::WaitRun(std::uint32_t address, std::uint32_t done)
{
    // The monitor answers a read only once the applet has returned to it, so one read may
    // wait for the whole run; the budget of the run bounds every read and the polling.
    const auto deadline = After(timing_.goMs);
    bool answered = false; // the monitor has answered a read: the applet has not finished yet
    for (;;) {
        std::uint32_t command = 0;
        const std::int32_t error = ReadWordUntil(address + 4, command, deadline);
        if (error == SambaError::kNoAnswer && answered)
            return SambaError::kNotFinished;
        if (error != SambaError::kOk)
            return error;
        answered = true;
        if (command == done)
            return SambaError::kOk;
        if (Clock::now() + std::chrono::milliseconds(timing_.pollMs) >= deadline)
            return SambaError::kNotFinished;
        if (abort_.load())
            return SambaError::kAborted;
        std::this_thread::sleep_for(std::chrono::milliseconds(timing_.pollMs));
    }
}
