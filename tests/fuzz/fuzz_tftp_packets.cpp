// Fuzz target: the server's request reader and the acknowledgement and error readers of
// both sides, on datagrams of any length. Each input is copied into a buffer of exactly its
// size, so AddressSanitizer reports any read past the received bytes.
#include "tftp/TftpPacket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<char> datagram(data, data + size);
    const char* bytes = datagram.empty() ? nullptr : datagram.data();

    TftpRequest request;
    const RequestParse parsed = ParseRequest(bytes, size, request);
    if (parsed == RequestParse::Ok) {
        // A well-formed request holds its name and mode with their zero bytes.
        if (request.name.size() + request.mode.size() + 4 > size)
            std::abort();
        char oack[kTftpOackSize];
        MakeOack(oack, ServerBlockSize(request.name));
    }

    std::uint16_t value = 0;
    if (ParseAck(bytes, size, value) == 1 && size < 4)
        std::abort();
    std::string text;
    if (ParseError(bytes, size, value, text) == 1 && text.size() + 4 > size)
        std::abort();
    GetOpcode(bytes, size, value);

    // The client's builders round-trip a name taken from the input.
    char wrq[kTftpClientBuffer];
    std::size_t length = 0;
    if (MakeWRQ(wrq, sizeof wrq, length, bytes, size, 2) == 1) {
        TftpRequest back;
        if (length > sizeof wrq || ParseRequest(wrq, length, back) != RequestParse::Ok)
            std::abort();
    }
    return 0;
}
