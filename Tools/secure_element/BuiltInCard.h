// A small ISO 7816-4 card for tests: one application and two transparent files.
#pragma once

#include "SecureElement.h"

#include <map>
#include <mutex>

namespace trevalk
{
namespace Simulator
{

/// Answers SELECT by name (its application) and by file id (its files), READ
/// BINARY of the selected file, GET CHALLENGE, and 6D 00 to every other
/// instruction. Thread-safe.
class BuiltInCard : public SecureElement
{
public:
    /// Answer-to-reset: T=1, historical bytes "TREVALK1", with its check byte.
    static const Bytes kAtr;
    /// The application identifier that SELECT by name finds.
    static const Bytes kApplicationId;
    /// File 2F00 holds kDirFile; file 0101 holds 300 bytes 00 01 02 ... (mod 256).
    static const Bytes kDirFile;

    BuiltInCard();

    Bytes powerOn() override;
    void powerOff() override;
    Bytes transmit(const Bytes& command) override;
    bool isPowered() const override;

    /// The number of APDUs answered since construction.
    std::size_t transmitCount() const;

private:
    Bytes select(const Bytes& command);
    Bytes readBinary(const Bytes& command);
    Bytes getChallenge(const Bytes& command);

    mutable std::mutex mMutex;
    bool mPowered = false;
    std::map<std::uint16_t, Bytes> mFiles;
    int mSelectedFile = -1;
    std::size_t mTransmitCount = 0;
};

} // namespace Simulator
} // namespace trevalk
