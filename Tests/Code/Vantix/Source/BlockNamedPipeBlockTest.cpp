// The block values and the parsers of the type and length fields.
#include "BlockNamedPipe.h"
#include "LogCapture.h"
#include "PipeTestSupport.h"

#include <trevalk/Exception.h>

#include <gtest/gtest.h>

using Block = trevalk::BlockNamedPipe::Block;
using PipeTest::bytes;

TEST(BlockNamedPipeBlockTest, TheSubclassesCarryTheirTypes)
{
    // Types 1, 2, 3 and 255 identify the four block subclasses; the type field is one byte and the
    // length field four.
    EXPECT_EQ(1, trevalk::BlockNamedPipe::TransmitMessageBlock("x").getType());
    EXPECT_EQ(2, trevalk::BlockNamedPipe::TransceiveMessageBlock("x").getType());
    EXPECT_EQ(3, trevalk::BlockNamedPipe::ResponseMessageBlock("x").getType());
    EXPECT_EQ(255, trevalk::BlockNamedPipe::ResponseErrorBlock("x").getType());
    EXPECT_EQ(1u, Block::getTypeByteSize());
    EXPECT_EQ(4u, Block::getgetDataLengthByteSize());

    // A default Block is assignable from a subclass value and then takes over its type, length and
    // data.
    Block assigned;
    assigned = trevalk::BlockNamedPipe::ResponseMessageBlock(bytes({0x82, 0x00}));
    EXPECT_EQ(3, assigned.getType());
    EXPECT_EQ(2u, assigned.getDataLength());
    EXPECT_EQ(bytes({0x82, 0x00}), assigned.getData());
}

TEST(BlockNamedPipeBlockTest, TypeFieldsAreParsed)
{
    struct Case
    {
        std::string field;
        int type;
        const char* refusal;
    };
    // parseBlockType needs exactly one byte holding 1, 2, 3 or 255. A wrong size throws
    // LengthException; any other value, such as 0, 4 or 0x82, throws InvalidDataException.
    const Case cases[] = {
        {bytes({0x01}), 1, nullptr},
        {bytes({0x02}), 2, nullptr},
        {bytes({0x03}), 3, nullptr},
        {bytes({0xFF}), 255, nullptr},
        {"", 0, "type data buffer too small"},
        {bytes({0x01, 0x02}), 0, "type data buffer too big"},
        {bytes({0x00}), 0, "invlid type data"},
        {bytes({0x04}), 0, "invlid type data"},
        {bytes({0x82}), 0, "invlid type data"},
    };
    for (const Case& c : cases)
    {
        // A one-byte field is shown as its decimal value; other fields are shown as they are.
        SCOPED_TRACE(c.field.size() == 1 ? std::to_string(static_cast<unsigned char>(c.field[0])) : c.field);
        if (c.refusal == nullptr)
        {
            EXPECT_EQ(c.type, Block::parseBlockType(c.field));
            continue;
        }
        try
        {
            Block::parseBlockType(c.field);
            ADD_FAILURE() << "no refusal";
        }
        catch (const trevalk::LengthException& e)
        {
            EXPECT_STREQ(c.refusal, e.what());
            // Besides the message, these checks tie each message to its exception class.
            EXPECT_NE(std::string("invlid type data"), c.refusal);
        }
        catch (const trevalk::InvalidDataException& e)
        {
            EXPECT_STREQ(c.refusal, e.what());
            EXPECT_EQ(std::string("invlid type data"), c.refusal);
        }
    }
}

TEST(BlockNamedPipeBlockTest, LengthFieldsAreLittleEndian)
{
    // The four bytes are little-endian: 78 56 34 12 gives 0x12345678, and four FF bytes give the
    // largest 32-bit value.
    EXPECT_EQ(1u, Block::parseDataLengthType(bytes({0x01, 0, 0, 0})));
    EXPECT_EQ(256u, Block::parseDataLengthType(bytes({0x00, 0x01, 0, 0})));
    EXPECT_EQ(0x12345678u, Block::parseDataLengthType(bytes({0x78, 0x56, 0x34, 0x12})));
    EXPECT_EQ(4294967295u, Block::parseDataLengthType(bytes({0xFF, 0xFF, 0xFF, 0xFF})));
    // Exactly four bytes are required; three, zero and five are all refused with LengthException.
    for (const auto& refusal : {std::make_pair(bytes({1, 2, 3}), "data length buffer too small"),
                                std::make_pair(std::string(), "data length buffer too small"),
                                std::make_pair(bytes({1, 2, 3, 4, 5}), "data length buffer too big")})
    {
        try
        {
            Block::parseDataLengthType(refusal.first);
            ADD_FAILURE() << refusal.second;
        }
        catch (const trevalk::LengthException& e)
        {
            EXPECT_STREQ(refusal.second, e.what());
        }
    }
}

TEST(BlockNamedPipeBlockTest, RefusalsAreLoggedWithTheirClassBeforeTheyAreThrown)
{
    trevalk::test::LogCapture capture(7);
    EXPECT_THROW(Block::parseBlockType(bytes({0x09})), trevalk::InvalidDataException);
    // The log line names the exception class with its namespace.
    EXPECT_TRUE(capture.contains("trevalk::InvalidDataException: invlid type data"));
}
