// A hostile central against the token simulator: one connection to the
// attribute server of a whole simulated token (GATT database, firmware, built-
// in card) carries the fuzzer's bytes, ATT PDUs in well-formed frames or raw
// bytes. Nothing may crash, leak or hang; the server answers as it sees fit
// and ends the link when the central does.
//
// Input: records of [flags][length][bytes]; flags bit 0: send the bytes raw.
#include "FuzzSupport.h"

#include "SimulatedToken.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using trevalk::Fuzz::Bytes;
using trevalk::Simulator::SimulatedToken;

namespace
{
/// The token, on a private bus for the whole process.
SimulatedToken& token()
{
    static SimulatedToken* simulated = []
    {
        char pattern[] = "/tmp/trevalk-fuzz-server-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        SimulatedToken::Options options;
        options.busDirectory = pattern;
        options.settings.displayedKey = "123456";
        auto* made = new SimulatedToken(options);
        made->start();
        return made;
    }();
    return *simulated;
}

int connectTo(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    return fd;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SimulatedToken& simulated = token();
    if (!simulated.peripheral().inRange())
        simulated.peripheral().enterRange();
    const int fd = connectTo(simulated.peripheral().folder() + "/att.sock");

    trevalk::Fuzz::Input input(data, size);
    Bytes out;
    while (!input.empty())
    {
        const bool raw = (input.byte() & 1) != 0;
        const Bytes pdu = input.record();
        if (!raw)
            out.insert(out.end(), {static_cast<std::uint8_t>(pdu.size()), 0x00, 0x04, 0x00});
        out.insert(out.end(), pdu.begin(), pdu.end());
    }
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);

    // Read what the server answers until it ends the link (a bounded wait: a
    // server that never closes is a finding).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::uint8_t buffer[4096];
    for (;;)
    {
        if (!trevalk::Fuzz::waitReadable(fd, deadline))
            trevalk::Fuzz::finding("the server did not end the link after the central closed its side");
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
            break;
    }
    ::close(fd);
    return 0;
}
