/*
 * Block writes and run ends of the monitor on the debug UART. WritePiece sends the S command and
 * waits for the receiver's 'C'. It then sends each 128-byte frame until it is not refused, and
 * then EOT. WaitRun waits for the applet's 0x06 and then checks the command word with a word read.
 */
#include "samba/UartMonitorLink.h"

#include "samba/Xmodem.h"

std::int32_t CUartMonitorLink::Answer(std::uint8_t& answer)
{
    const auto deadline = After(timing_.replyMs);
    for (;;) {
        const std::int32_t error = ReadByte(answer, deadline);
        if (error != SambaError::kOk)
            return error;
        // Anything else, such as a repeated 'C', is skipped until the replyMs deadline.
        if (answer == Xmodem::kAck || answer == Xmodem::kNak || answer == Xmodem::kCan)
            return SambaError::kOk;
    }
}

std::int32_t CUartMonitorLink::WritePiece(std::uint32_t address, std::span<const std::uint8_t> data)
{
    // Stale bytes are dropped first, so an old 'C' or ACK is not taken for this piece's answers.
    Drain();
    std::int32_t error = SendText(MonitorCommand('S', address, static_cast<std::uint32_t>(data.size())));
    if (error != SambaError::kOk)
        return error;
    // The receiver asks for CRC blocks with 'C'.
    const auto ready = After(timing_.replyMs);
    for (std::uint8_t byte = 0; byte != Xmodem::kCrcRequest;) {
        error = ReadByte(byte, ready);
        if (error != SambaError::kOk)
            return error;
        if (byte == Xmodem::kCan)
            return SambaError::kCancelled;
    }
    const std::size_t blocks = Xmodem::Blocks(data.size());
    for (std::size_t i = 0; i < blocks; ++i) {
        // Block numbers wrap: a full 32 KiB piece is 256 blocks, numbered 1 to 255 and then 0.
        const auto frame = Xmodem::Frame(static_cast<std::uint8_t>((i + 1) & 0xFF),
                                         data.subspan(i * Xmodem::kData));
        std::uint8_t answer = Xmodem::kNak;
        for (int tries = 0; answer == Xmodem::kNak; ++tries) {
            // With blockTries at 10, the tenth NAK in a row ends the piece with kRejected.
            if (tries == timing_.blockTries)
                return SambaError::kRejected;
            error = Send(frame);
            if (error == SambaError::kOk)
                error = Answer(answer);
            if (error != SambaError::kOk)
                return error;
        }
        if (answer == Xmodem::kCan)
            return SambaError::kCancelled;
    }
    std::uint8_t answer = Xmodem::kNak;
    for (int tries = 0; answer == Xmodem::kNak; ++tries) {
        if (tries == timing_.blockTries)
            return SambaError::kRejected;
        const std::uint8_t eot = Xmodem::kEot;
        error = Send(std::span<const std::uint8_t>(&eot, 1));
        if (error == SambaError::kOk)
            error = Answer(answer);
        if (error != SambaError::kOk)
            return error;
    }
    // The loop leaves only on ACK or CAN, so anything but ACK here is the target's cancel.
    return answer == Xmodem::kAck ? SambaError::kOk : SambaError::kCancelled;
}

std::int32_t CUartMonitorLink::WaitRun(std::uint32_t address, std::uint32_t done)
{
    // The applet may print trace text first; its end is the one 0x06. Nothing is sent
    // meanwhile: the monitor is not listening while the applet runs.
    const auto deadline = After(timing_.goMs);
    // Trace bytes of the applet are read and dropped; goMs bounds the whole wait.
    for (std::uint8_t byte = 0; byte != Xmodem::kAck;) {
        const std::int32_t error = ReadByte(byte, deadline);
        if (error != SambaError::kOk)
            return error;
    }
    std::uint32_t command = 0;
    const std::int32_t error = ReadWord(address + 4, command);
    if (error != SambaError::kOk)
        return error;
    return command == done ? SambaError::kOk : SambaError::kNotFinished;
}
