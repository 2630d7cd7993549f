// The boot-ROM monitor on the debug UART: block writes by XMODEM-CRC, and the end of an
// applet run shown by the 0x06 the applet sends on the UART.
#pragma once

#include "samba/MonitorLink.h"

class CUartMonitorLink : public CMonitorLink {
public:
    using CMonitorLink::CMonitorLink;

protected:
    std::int32_t WritePiece(std::uint32_t address, std::span<const std::uint8_t> data) override;
    std::int32_t WaitRun(std::uint32_t address, std::uint32_t done) override;

private:
    // The target's answer to a block or to EOT: ACK, NAK or CAN; other bytes (a second 'C'
    // the target sent while waiting) are passed over.
    std::int32_t Answer(std::uint8_t& answer);
};
