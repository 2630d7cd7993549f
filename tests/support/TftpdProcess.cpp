/*
 * Starts in.tftpd serving root on a free loopback UDP port. It makes up to five attempts, each
 * with a fresh port, until the child runs and holds its port. ready_ records whether some attempt
 * succeeded.
 */
#include "TftpdProcess.h"

#include "LoopbackPorts.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

bool CTftpdProcess::Installed()
{
    return ::access(kProgram, X_OK) == 0;
}

CTftpdProcess::CTftpdProcess(const std::string& root, bool allowCreate)
{
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
        port_ = loopback::FreeUdpPort();
        // A port of 0 means none was free. That attempt is used up without starting a child.
        if (port_ == 0)
            continue;
        // -L keeps the server in the foreground, -s makes root its served folder, and -c lets
        // write requests create files.
        std::vector<std::string> argv = {kProgram, "-L"};
        if (allowCreate)
            argv.emplace_back("-c");
        for (const std::string& a : {std::string("--address"), "127.0.0.1:" + std::to_string(port_),
                                     std::string("-s"), root})
            argv.push_back(a);
        child_ = std::make_unique<CChild>(argv);
        // Listening once it runs and the port cannot be had any more (bounded: 10 s).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Checks every 5 ms until the child exits, the port is held, or 10 seconds pass.
        while (child_->Running() && !loopback::UdpPortHeld(port_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // If the child quit or never bound the port, ready_ stays false and the loop retries. The
        // next attempt replaces child_.
        ready_ = child_->Running() && loopback::UdpPortHeld(port_);
    }
}

CTftpdProcess::~CTftpdProcess() = default;
