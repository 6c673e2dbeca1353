/*
 * Drives SmartcardRequestIo's static readers and writers against HostRequest objects built with a
 * chosen input and output length, then inspects the recorded completion. getInt must read the
 * first four input bytes as a little-endian LONG and give -1 when fewer exist. setString, setInt
 * and setBuffer must complete with S_OK and the written bytes, or with kGenFailure and no
 * information when the output length cannot hold them.
 */
#include "SmartcardRequestIo.h"

#include "HostRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using trevalk::platform::com::ComPtr;
using trevalk::platform::framework::HostRequest;
using trevalk::platform::framework::RequestCompletion;
using trevalk::windows::pcsc::SmartcardRequestIo;

namespace
{
// Status expected from each write whose output does not fit; it is compared by value only.
const HRESULT kGenFailure = static_cast<HRESULT>(0x8007001F);

// Every request uses the same control code; only the input bytes and the output length vary
// between tests.
ComPtr<HostRequest> request(std::vector<BYTE> input, SIZE_T outputLength)
{
    return ComPtr<HostRequest>::attach(new HostRequest(0x310008, std::move(input), outputLength, {}));
}
} // namespace

TEST(SmartcardRequestIoTest, GetIntReadsTheFirstLittleEndianWordOrGivesMinusOne)
{
    // Five bytes are read only up to the fourth (0x02 0x00 0xFF 0x7F gives 0x7FFF0002), three
    // bytes or none give -1, and an all-0xFF word is also -1.
    const struct
    {
        std::vector<BYTE> input;
        LONG expected;
    } cases[] = {
        {{0x03, 0x03, 0x09, 0x00}, 0x00090303},
        {{0x02, 0x00, 0xFF, 0x7F, 0x99}, 0x7FFF0002},
        {{0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {{0x01, 0x00, 0x00}, -1},
        {{}, -1},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(entry.expected, SmartcardRequestIo::getInt(request(entry.input, 0).get()));
}

TEST(SmartcardRequestIoTest, SetStringCutsTheTextToTheOutputLength)
{
    // The 8-byte cases include the terminating zero of "trevalk"; length 4 cuts it to "trev" with
    // no terminator, and length 0 fails with nothing written.
    const struct
    {
        SIZE_T outputLength;
        HRESULT status;
        std::string bytes;
    } cases[] = {
        {64, S_OK, std::string("trevalk", 8)},
        {8, S_OK, std::string("trevalk", 8)},
        {4, S_OK, "trev"},
        {0, kGenFailure, ""},
    };
    for (const auto& entry : cases)
    {
        auto req = request({}, entry.outputLength);
        SmartcardRequestIo::setString(req.get(), "trevalk", entry.outputLength);
        const RequestCompletion done = req->completion();
        EXPECT_EQ(entry.status, done.status) << entry.outputLength;
        EXPECT_EQ(entry.bytes.size(), done.information) << entry.outputLength;
        EXPECT_EQ(entry.bytes, std::string(done.output.begin(), done.output.end())) << entry.outputLength;
    }
}

TEST(SmartcardRequestIoTest, SetIntWritesFourLittleEndianBytes)
{
    auto req = request({}, 32);
    SmartcardRequestIo::setInt(req.get(), 6);
    EXPECT_EQ(S_OK, req->completion().status);
    EXPECT_EQ((std::vector<BYTE>{6, 0, 0, 0}), req->completion().output);
}

TEST(SmartcardRequestIoTest, OutputsThatDoNotFitOrAreMissingCompleteWithGenFailure)
{
    auto shortOutput = request({}, 3);
    SmartcardRequestIo::setInt(shortOutput.get(), 1);
    EXPECT_EQ(kGenFailure, shortOutput->completion().status);
    EXPECT_EQ(0u, shortOutput->completion().information);

    auto noOutput = request({}, 0);
    const BYTE atr[] = {0x3B, 0x00};
    SmartcardRequestIo::setBuffer(noOutput.get(), atr, sizeof atr);
    EXPECT_EQ(kGenFailure, noOutput->completion().status);
}
