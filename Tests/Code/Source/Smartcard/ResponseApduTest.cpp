/*
 * Checks that ResponseApdu holds the response bytes as given and gives them back through
 * serializedSize, serialize and both serializeTo forms. It also checks that copies keep the bytes,
 * that the string form appends, that fewer than two bytes are refused with a logged
 * InvalidParameterException, and that a too-small buffer throws LengthException before anything is
 * written.
 */
#include "Smartcard/ResponseApdu.h"

#include <trevalk/Exception.h>

#include "LogCapture.h"
#include "SmartcardTestBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using trevalk::Smartcard::iso7816::ResponseApdu;
using trevalk::test::bytePointer;
using trevalk::test::bytesFromHex;
using trevalk::test::hexFromBytes;

namespace
{

ResponseApdu response(const std::string& bytes)
{
    // Passes the string's bytes and full size, zero bytes included.
    return ResponseApdu(bytePointer(bytes), bytes.size());
}

TEST(ResponseApduTest, BytesAreCarriedUnchanged)
{
    const std::string inputs[] = {
        bytesFromHex<std::string>("90 00"),
        bytesFromHex<std::string>("6A 82"),
        bytesFromHex<std::string>("01 02 03 90 00"),
        trevalk::test::countingBytes(65536) + bytesFromHex<std::string>("90 00"),
    };
    for (const std::string& bytes : inputs)
    {
        const ResponseApdu apdu = response(bytes);
        EXPECT_EQ(bytes.size(), apdu.serializedSize());
        EXPECT_TRUE(apdu.serialize() == bytes) << hexFromBytes(bytes.substr(0, 8));

        // Two extra 0xEE bytes show the write stops at the response's end.
        std::vector<unsigned char> buffer(bytes.size() + 2, 0xEE);
        EXPECT_EQ(bytes.size(), apdu.serializeTo(buffer.data(), buffer.size()));
        EXPECT_TRUE(std::string(buffer.begin(), buffer.begin() + bytes.size()) == bytes);
        EXPECT_EQ(0xEE, buffer[bytes.size()]);

        const ResponseApdu copy(apdu);
        EXPECT_TRUE(copy.serialize() == bytes);
    }
}

TEST(ResponseApduTest, StringFormAppends)
{
    const ResponseApdu apdu = response(bytesFromHex<std::string>("01 02 90 00"));
    // The old content is kept: 41 42 is "AB", followed by the four response bytes, and the return
    // value is the string's new total of 6.
    std::string out = "AB";
    EXPECT_EQ(6u, apdu.serializeTo(out));
    EXPECT_EQ("41 42 01 02 90 00", hexFromBytes(out));
}

TEST(ResponseApduTest, FewerThanTwoBytesAreRefused)
{
    trevalk::test::LogCapture capture;
    const std::string one = bytesFromHex<std::string>("90");
    const struct
    {
        const unsigned char* data;
        std::size_t length;
        const char* message;
    } rows[] = {
        {nullptr, 0, "wrong length (0)"},
        {bytePointer(one), 1, "wrong length (1)"},
    };
    for (const auto& row : rows)
    {
        try
        {
            ResponseApdu apdu(row.data, row.length);
            ADD_FAILURE() << row.length << " bytes accepted";
        }
        catch (const trevalk::InvalidParameterException& e)
        {
            EXPECT_STREQ(row.message, e.what());
        }
        EXPECT_EQ(1u, capture.count(std::string("InvalidParameterException: ") + row.message));
    }
}

TEST(ResponseApduTest, ShortBufferIsRefusedAndLeftUntouched)
{
    trevalk::test::LogCapture capture;
    // 18 data bytes starting at 0x10 plus 90 00 make 20 bytes; the 19-byte buffer is one short.
    const std::string bytes = trevalk::test::countingBytes(18, 0x10) + bytesFromHex<std::string>("90 00");
    const ResponseApdu apdu = response(bytes);
    std::vector<unsigned char> buffer(19, 0xEE);
    try
    {
        apdu.serializeTo(buffer.data(), buffer.size());
        FAIL() << "19-byte buffer accepted for 20 bytes";
    }
    catch (const trevalk::LengthException& e)
    {
        EXPECT_STREQ("buffer too small", e.what());
    }
    // The buffer is unchanged, so the size is checked before copying.
    EXPECT_EQ(std::vector<unsigned char>(19, 0xEE), buffer);
    EXPECT_EQ(1u, capture.count("LengthException: buffer too small"));

    std::vector<unsigned char> exact(20, 0);
    // A buffer of exactly the needed size is accepted.
    EXPECT_EQ(20u, apdu.serializeTo(exact.data(), exact.size()));
    EXPECT_TRUE(std::string(exact.begin(), exact.end()) == bytes);
}

} // namespace
