// The system's main job, as far as it reaches today: it frames the token
// commands that the reader driver sends and cuts them into the BLE chunks that
// go to the token's write characteristic.
#include "wq/device/private/WQTokenCommand.h"
#include "wq/socket/bluetooth/WQLECodec.h"

#include <cstdio>
#include <list>
#include <vector>

using namespace trevalk::Smartcard::Vantix;

namespace
{
void printBytes(const char* label, const std::vector<std::uint8_t>& bytes)
{
    std::printf("%-12s", label);
    for (std::uint8_t b : bytes)
        std::printf(" %02X", b);
    std::printf("\n");
}

void show(const char* name, const WQTokenCommand& command)
{
    const std::vector<std::uint8_t> frame = command.serialize();
    std::printf("%s\n", name);
    printBytes("  frame", frame);
    Bluetooth::Codec::WQLECodec codec;
    std::list<std::vector<std::uint8_t>> chunks;
    codec.encodeFrames(frame, chunks, 140);
    int i = 0;
    for (const auto& chunk : chunks)
    {
        char label[32];
        std::snprintf(label, sizeof label, "  chunk %d", i++);
        printBytes(label, chunk);
    }
}
} // namespace

int main()
{
    std::printf("trevalk demo: token command frames and BLE chunks.\n"
                "The BLE link, the token simulator and the PC/SC reader are not built yet;\n"
                "this is as far as the system reaches today.\n\n");
    show("get serial number (0x30)", WQTokenCommand(0x30));
    show("set time (0x10)", WQTokenCommand(0x10, {0x5E, 0x0B, 0xE1, 0x00}));
    show("transmit SELECT (0x15)", WQTokenCommand(0x15, {0x00, 0xA4, 0x04, 0x00}));
    show("transmit 150-byte APDU (0x15)", WQTokenCommand(0x15, std::vector<std::uint8_t>(150, 0x5A)));

    WQTokenCommandReply reply;
    const std::vector<std::uint8_t> wire = {0x30, 0x03, 0x00, 0x00, 0x12, 0x34, 0x01};
    if (reply.parse(wire))
        std::printf("\nreply 30 03 00 00 12 34 01: code 0x%02X, status %u, data %zu bytes\n", reply.getCode(),
                    reply.getStatus(), reply.getPayload().size());
    return 0;
}
