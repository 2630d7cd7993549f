// XMODEM-CRC as the boot ROM's monitor takes a block write on its debug UART: 128-byte
// blocks framed as SOH, block number, its complement, the data and a CRC-16 (polynomial
// 0x1021, initial value 0, high byte first), each answered ACK, NAK (send it again) or CAN
// (abort); EOT after the last block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Xmodem {
inline constexpr std::uint8_t kSoh = 0x01;
inline constexpr std::uint8_t kEot = 0x04;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kCan = 0x18;
inline constexpr std::uint8_t kCrcRequest = 'C';
inline constexpr std::size_t kData = 128;
inline constexpr std::size_t kFrame = 3 + kData + 2;
// Bytes of the last block past the end of the data.
inline constexpr std::uint8_t kPad = 0x00;

// CRC-16/XMODEM of data.
std::uint16_t Crc16(std::span<const std::uint8_t> data);

// The frame of block number (1 for the first block, counting on modulo 256) carrying data
// (at most 128 bytes; a shorter piece is padded).
std::array<std::uint8_t, kFrame> Frame(std::uint8_t number, std::span<const std::uint8_t> data);

// Number of blocks that carry size bytes.
inline std::size_t Blocks(std::size_t size) { return (size + kData - 1) / kData; }
} // namespace Xmodem
