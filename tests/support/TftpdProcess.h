// Debian's tftpd-hpa in the foreground on a loopback port, serving a folder; ended by its pid
// when the object goes. The port is picked here and taken again when tftpd-hpa could not bind
// it (another program took it in between).
#pragma once

#include "ChildProcess.h"

#include <cstdint>
#include <memory>
#include <string>

class CTftpdProcess {
public:
    static constexpr const char* kProgram = "/usr/sbin/in.tftpd";
    static bool Installed();

    // allowCreate: a write request may create a file in root.
    explicit CTftpdProcess(const std::string& root, bool allowCreate = false);
    ~CTftpdProcess();
    CTftpdProcess(const CTftpdProcess&) = delete;
    CTftpdProcess& operator=(const CTftpdProcess&) = delete;

    // True once tftpd-hpa runs and holds Port().
    bool Ready() const { return ready_; }
    std::uint16_t Port() const { return port_; }

private:
    std::unique_ptr<CChild> child_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};
