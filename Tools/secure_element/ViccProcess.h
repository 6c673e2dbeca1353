// Starts Debian's vicc card emulator (package vsmartcard-vpicc) connected to a
// VpcdBridge, with the interpreter set-up it needs on Debian 12.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace trevalk
{
namespace Simulator
{

class ViccProcess
{
public:
    /// Whether vicc can run here; why says what is missing when it cannot.
    static bool available(std::string* why = nullptr);

    /// Starts vicc emulating an ISO 7816 card that connects to 127.0.0.1:port.
    /// Throws std::runtime_error when it cannot be started.
    explicit ViccProcess(std::uint16_t port, const std::string& cardType = "iso7816");
    /// Ends the emulator and removes its set-up folder.
    ~ViccProcess();
    ViccProcess(const ViccProcess&) = delete;
    ViccProcess& operator=(const ViccProcess&) = delete;

    bool running();

private:
    pid_t mPid = -1;
    std::string mModuleDir;
};

} // namespace Simulator
} // namespace trevalk
