// The reader device's requests against the simulated token: the detector and
// its observer report the token, the card is powered, read and used through
// the device's handlers.
#include "ActiveReaderConfig.h"
#include "CMyDevice.h"
#include "PendingRequests.h"
#include "VantixDetectorObserver.h"

#include "HostedDeviceSupport.h"

#include "BuiltInCard.h"
#include "DetectorTestSupport.h"
#include "LogCapture.h"
#include "WaitFor.h"

#include "winsmcrd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using trevalk::platform::framework::RequestCompletion;
using trevalk::Simulator::BuiltInCard;
using trevalk::Smartcard::VantixDetector;
using trevalk::test::word;
using namespace trevalk::windows::pcsc;

namespace
{
const std::string kStoredKey = "0123456789ABCDEF0123456789ABCDEF";
const std::vector<BYTE> kHeaderT1 = {2, 0, 0, 0, 8, 0, 0, 0};

std::vector<BYTE> withHeader(const std::vector<BYTE>& header, const std::vector<BYTE>& apdu)
{
    std::vector<BYTE> input = header;
    input.insert(input.end(), apdu.begin(), apdu.end());
    return input;
}

bool allZero(const BYTE* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

class CMyDeviceOnSimulatedTokenTest : public trevalk::test::DetectorTest, public trevalk::test::HostedDevice
{
protected:
    ~CMyDeviceOnSimulatedTokenTest() override
    {
        cancelParkedRequests();
        ActiveReaderConfig::reset();
        try
        {
            // The token has left: closing the connection may fail on the link.
            if (InternalReader::instance()->isConnected())
                InternalReader::instance()->disconnect();
        }
        catch (...)
        {
        }
    }

    void expectBuffersZeroed()
    {
        const TransmitBuffers& buffers = myDevice().apduBuffers();
        EXPECT_EQ(0u, buffers.commandLength());
        EXPECT_EQ(0u, buffers.responseLength());
        EXPECT_TRUE(allZero(buffers.command(), buffers.commandCapacity()));
        EXPECT_TRUE(allZero(buffers.response(), buffers.responseCapacity()));
    }
};
} // namespace

TEST_F(CMyDeviceOnSimulatedTokenTest, PresencePowerAttributesAndTransmitsFollowTheToken)
{
    startToken();
    token->firmware().setCurrentKey(kStoredKey);
    keys->storedKey = kStoredKey;

    auto present = submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_FALSE(present->isCompleted());

    VantixDetector detector;
    detector.addTokenObserver(new VantixDetectorObserver());
    detector.setSessionKeyCallback(keys);
    detector.start();
    ASSERT_TRUE(present->waitFor(std::chrono::seconds(10)));
    EXPECT_EQ(S_OK, present->completion().status);
    EXPECT_EQ(word(SCARD_SWALLOWED), send(IOCTL_SMARTCARD_GET_STATE, {}, 4).output);

    // Cold reset: the card's answer-to-reset.
    const RequestCompletion power = send(IOCTL_SMARTCARD_POWER, word(SCARD_COLD_RESET), 64);
    EXPECT_EQ(S_OK, power.status);
    EXPECT_EQ(BuiltInCard::kAtr, power.output);
    EXPECT_EQ(word(SCARD_SPECIFIC), send(IOCTL_SMARTCARD_GET_STATE, {}, 4).output);
    EXPECT_EQ(BuiltInCard::kAtr, send(IOCTL_SMARTCARD_GET_ATTRIBUTE, word(SCARD_ATTR_ATR_STRING), 64).output);
    EXPECT_EQ(S_OK, send(IOCTL_SMARTCARD_SET_PROTOCOL, word(SCARD_PROTOCOL_T1), 4).status);
    EXPECT_EQ(static_cast<HRESULT>(0x80070032), send(IOCTL_SMARTCARD_SET_PROTOCOL, word(3), 4).status);

    // A 5-byte APDU: GET CHALLENGE of 8 bytes answers 8 bytes and 90 00.
    const RequestCompletion challenge =
        send(IOCTL_SMARTCARD_TRANSMIT, withHeader(kHeaderT1, {0x00, 0x84, 0x00, 0x00, 0x08}), 300);
    EXPECT_EQ(S_OK, challenge.status);
    ASSERT_EQ(8u + 8u + 2u, challenge.information);
    EXPECT_EQ(kHeaderT1, std::vector<BYTE>(challenge.output.begin(), challenge.output.begin() + 8));
    EXPECT_EQ((std::vector<BYTE>{0x90, 0x00}),
              std::vector<BYTE>(challenge.output.end() - 2, challenge.output.end()));
    expectBuffersZeroed();

    // 255 and 4096 bytes of APDU with an instruction the card does not know: 6D 00.
    for (size_t dataLength : {size_t(250), size_t(4089)})
    {
        const std::vector<BYTE> apdu = trevalk::test::unknownInstructionApdu(dataLength);
        const RequestCompletion unknown = send(IOCTL_SMARTCARD_TRANSMIT, withHeader(kHeaderT1, apdu), 64);
        EXPECT_EQ(S_OK, unknown.status) << apdu.size();
        EXPECT_EQ(withHeader(kHeaderT1, {0x6D, 0x00}), unknown.output) << apdu.size();
        expectBuffersZeroed();
    }

    // Header checks: protocol T=0 and an input shorter than the header.
    const HRESULT invalid = static_cast<HRESULT>(0xC0000184);
    const std::vector<BYTE> headerT0 = {1, 0, 0, 0, 8, 0, 0, 0};
    const std::vector<BYTE> shortInput = {2, 0, 0, 0, 8};
    EXPECT_EQ(invalid, send(IOCTL_SMARTCARD_TRANSMIT, withHeader(headerT0, {0, 0x84, 0, 0, 8}), 64).status);
    EXPECT_EQ(invalid, send(IOCTL_SMARTCARD_TRANSMIT, shortInput, 64).status);
    const std::vector<BYTE> tooLong(TransmitBuffers::LONGEST_INPUT + 1, 0);
    EXPECT_EQ(invalid, send(IOCTL_SMARTCARD_TRANSMIT, tooLong, 64).status);
    expectBuffersZeroed();
    {
        // A command that is no APDU fails in the transceive step, whose error
        // line carries the boundary's exception text.
        trevalk::test::LogCapture capture(3);
        EXPECT_EQ(invalid,
                  send(IOCTL_SMARTCARD_TRANSMIT, withHeader(kHeaderT1, {0x00, 0x84, 0x00}), 64).status);
        // At error priority: the capture passes nothing below it.
        EXPECT_EQ(1u, capture.count("transceive failed"));
        EXPECT_EQ(1u, capture.count("transceive failed (trevalk::Exception: 'command data must be at least 4 "
                                    "bytes to create a command apdu'), "));
    }
    expectBuffersZeroed();
    // The buffers still work after the refusals.
    EXPECT_EQ(
        S_OK,
        send(IOCTL_SMARTCARD_TRANSMIT, withHeader(kHeaderT1, {0x00, 0x84, 0x00, 0x00, 0x08}), 64).status);

    // Concurrent transmits wait for each other on the device's buffers.
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back(
            [&]
            {
                for (int i = 0; i < 5; ++i)
                {
                    const RequestCompletion done = send(
                        IOCTL_SMARTCARD_TRANSMIT, withHeader(kHeaderT1, {0x00, 0x84, 0x00, 0x00, 0x08}), 64);
                    if (done.status == S_OK && done.information == 18 && done.output[16] == 0x90)
                        ++answered;
                }
            });
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(20, answered.load());
    expectBuffersZeroed();

    // The token leaves: a parked is-absent completes and the state is absent.
    auto absent = submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    EXPECT_FALSE(absent->isCompleted());
    token->peripheral().leaveRange();
    ASSERT_TRUE(absent->waitFor(std::chrono::seconds(15)));
    EXPECT_EQ(S_OK, absent->completion().status);
    EXPECT_EQ(word(SCARD_ABSENT), send(IOCTL_SMARTCARD_GET_STATE, {}, 4).output);
}

TEST_F(CMyDeviceOnSimulatedTokenTest, DebugDumpsHideAPinAndStayShortForAHugeApdu)
{
    startToken();
    token->firmware().setCurrentKey(kStoredKey);
    keys->storedKey = kStoredKey;
    VantixDetector detector;
    detector.addTokenObserver(new VantixDetectorObserver());
    detector.setSessionKeyCallback(keys);
    detector.start();
    ASSERT_TRUE(trevalk::test::waitFor([] { return ActiveReaderConfig::isSet(); }, std::chrono::seconds(10)));
    ASSERT_EQ(S_OK, send(IOCTL_SMARTCARD_POWER, word(SCARD_COLD_RESET), 64).status);

    trevalk::test::LogCapture capture(7);
    // VERIFY with the PIN "98765" padded with FF; whatever the card answers.
    const std::vector<BYTE> verify = {0x00, 0x20, 0x00, 0x81, 0x08, 0x39, 0x38,
                                      0x37, 0x36, 0x35, 0xFF, 0xFF, 0xFF};
    send(IOCTL_SMARTCARD_TRANSMIT, withHeader(kHeaderT1, verify), 64);
    EXPECT_TRUE(capture.contains("0000  00 20 00 81 08 2A 2A 2A  2A 2A 2A 2A 2A ")) << "the device's dump";
    EXPECT_TRUE(capture.contains("0000  15 0D 00 00 20 00 81 08  2A 2A 2A 2A 2A 2A 2A 2A "))
        << "the frame's dump";
    for (const std::string& record : capture.records())
        EXPECT_EQ(std::string::npos, record.find("39 38 37 36 35")) << record;

    // 40,000 bytes of APDU are too long for the link: every line about it stays short.
    capture.clear();
    const std::vector<BYTE> huge = trevalk::test::unknownInstructionApdu(40000);
    EXPECT_EQ(static_cast<HRESULT>(0xC0000184),
              send(IOCTL_SMARTCARD_TRANSMIT, withHeader(kHeaderT1, huge), 64).status);
    EXPECT_TRUE(capture.contains("Error encode frame: "));
    for (const std::string& record : capture.records())
        EXPECT_GT(4096u, record.size()) << record.substr(0, 300);
}
