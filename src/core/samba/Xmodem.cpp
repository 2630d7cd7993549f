/*
 * Builds XMODEM-CRC frames: Frame fills the 133-byte layout, and Crc16 computes the checksum over
 * its data bytes.
 */
#include "samba/Xmodem.h"

#include <algorithm>

namespace Xmodem {

std::uint16_t Crc16(std::span<const std::uint8_t> data)
{
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : data) {
        // Works bit by bit, most significant first: the byte enters the high half, and each 1
        // shifted out folds in 0x1021.
        crc = static_cast<std::uint16_t>(crc ^ (static_cast<unsigned>(byte) << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000u) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021u)
                                       : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

std::array<std::uint8_t, kFrame> Frame(std::uint8_t number, std::span<const std::uint8_t> data)
{
    std::array<std::uint8_t, kFrame> frame{};
    frame[0] = kSoh;
    frame[1] = number;
    // Lets the receiver check the number: block 1 carries 0xFE.
    frame[2] = static_cast<std::uint8_t>(0xFF - number);
    const std::size_t n = std::min(data.size(), kData);
    std::copy_n(data.begin(), n, frame.begin() + 3);
    std::fill(frame.begin() + 3 + static_cast<std::ptrdiff_t>(n), frame.begin() + 3 + kData, kPad);
    // The CRC covers only the 128 data bytes, padding included, and not the header.
    const std::uint16_t crc = Crc16(std::span<const std::uint8_t>(frame.data() + 3, kData));
    frame[3 + kData] = static_cast<std::uint8_t>(crc >> 8);
    frame[4 + kData] = static_cast<std::uint8_t>(crc & 0xFF);
    return frame;
}

} // namespace Xmodem
