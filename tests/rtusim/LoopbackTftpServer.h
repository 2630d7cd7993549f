// A small TFTP server on 127.0.0.1 for the simulated board's tests: serves files from a
// table, answers the options with an OACK that grants a chosen block size (or ignores
// them), a new port per transfer, one transfer at a time. A name not in the table gets
// ERROR 1. It records every request's fields.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackTftpServer {
public:
    struct Settings {
        std::size_t grantBlockSize = 8192;  // 0: ignore the options, send DATA 1 with 512 bytes
    };

    LoopbackTftpServer(std::map<std::string, std::string> files, Settings settings);
    LoopbackTftpServer(const LoopbackTftpServer&) = delete;
    LoopbackTftpServer& operator=(const LoopbackTftpServer&) = delete;
    ~LoopbackTftpServer();

    std::uint16_t Port() const { return port_; }
    // Zero-terminated fields of each request after the opcode: name, mode, options.
    std::vector<std::vector<std::string>> Requests() const;
    int CompletedTransfers() const { return completed_.load(); }
    // Waits at most timeoutMs until count transfers have ended with their last ACK (the
    // board may finish its command before the server has read that ACK).
    bool WaitCompleted(int count, int timeoutMs);

private:
    void Loop();
    void Serve(const std::vector<std::string>& fields, const void* peer, unsigned peerLength);

    std::map<std::string, std::string> files_;
    Settings settings_;
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> completed_{0};
    mutable std::mutex mutex_;
    std::condition_variable completedChanged_;
    std::vector<std::vector<std::string>> requests_;
    std::thread thread_;
};
