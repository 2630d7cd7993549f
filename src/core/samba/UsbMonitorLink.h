// The boot-ROM monitor on its USB CDC device: block writes as raw bytes, and the end of an
// applet run seen by reading the command word until it holds the command's complement.
#pragma once

#include "samba/MonitorLink.h"

class CUsbMonitorLink : public CMonitorLink {
public:
    using CMonitorLink::CMonitorLink;

protected:
    std::int32_t WritePiece(std::uint32_t address, std::span<const std::uint8_t> data) override;
    std::int32_t WaitRun(std::uint32_t address, std::uint32_t done) override;
};
