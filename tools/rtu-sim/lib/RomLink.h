// The board's end of the boot ROM's link: bytes from and to the pseudo-terminal's master,
// with the wake descriptor that ends every wait at a power cut or shutdown (it is looked at,
// not read: the board's main loop takes it). On request the link keeps the pace of a real
// 115200-baud UART, 10 bits a byte both ways: the ROM answers only once the bytes it has
// taken could have come down the line, and each byte it sends takes its time on the line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace rtusim {

class RomLink {
public:
    static constexpr unsigned kBaud = 115200;

    RomLink(int masterFd, int wakeFd, bool paced);

    enum class Got { Byte, Timeout, Wake };
    // One byte; timeoutMs < 0 waits until one comes (or a wake).
    Got Read(std::uint8_t& byte, int timeoutMs);
    // False when a wake came first (the rest is not sent).
    bool Write(std::string_view bytes);
    // Bytes taken from, and sent to, the station since the link was made (any thread).
    std::uint64_t Received() const { return received_.load(std::memory_order_relaxed); }
    std::uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;
    bool SleepUntil(Clock::time_point when); // false on a wake
    bool Woken() const;

    int master_;
    int wake_;
    bool paced_;
    Clock::duration byteTime_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    Clock::time_point chunkStart_{};  // paced: when the buffered bytes began to arrive
    Clock::time_point rxFree_{};      // paced: when the line from the station is idle again
    Clock::time_point txFree_{};      // paced: when the line to the station is idle again
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> sent_{0};
};

}  // namespace rtusim
