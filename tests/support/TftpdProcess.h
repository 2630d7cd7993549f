// Debian's tftpd-hpa in the foreground on a loopback port, serving a folder; ended by its pid
// when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class CTftpdProcess {
public:
    static constexpr const char* kProgram = "/usr/sbin/in.tftpd";
    static bool Installed();

    // allowCreate: a write request may create a file in root.
    CTftpdProcess(const std::string& root, std::uint16_t port, bool allowCreate = false);
    ~CTftpdProcess();
    CTftpdProcess(const CTftpdProcess&) = delete;
    CTftpdProcess& operator=(const CTftpdProcess&) = delete;

private:
    pid_t pid_ = -1;
};
