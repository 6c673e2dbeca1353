/*
 * Builds, copies and parses the blocks that BlockNamedPipe frames. A block holds a type and its
 * data. The static parsers turn a raw type field (1 byte) and a raw length field (4 bytes,
 * little-endian) back into values, with size checks first. Every constructor, including the copy
 * constructor, makes a logger of its own rather than copying one. The data are wiped with
 * SecureZeroMemory before assignment replaces them and when a block is destroyed.
 */
#include "BlockNamedPipeBlock.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include "winbase_mem.h"

#include <limits>

namespace trevalk
{

namespace
{
const char* const kLoggerName = "trevalk.BlockNamedPipe";
} // namespace

// Type 0 is none of the enum values, so getType gives 0 and parseBlockType would reject such a
// byte.
BlockNamedPipe::Block::Block() : logger(kLoggerName), type(static_cast<Type>(0)) {}

BlockNamedPipe::Block::Block(Type blockType, std::string blockData) : logger(kLoggerName), type(blockType)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::Block::Block");
    // The check comes before the move, so a block that throws never takes the data.
    if (blockData.size() > std::numeric_limits<std::uint32_t>::max())
        TREVALK_THROW(logger, 7, LengthException, "trevalk::LengthException",
                      "data buffer too big. " + std::to_string(std::numeric_limits<std::uint32_t>::max()));
    data = std::move(blockData);
}

BlockNamedPipe::Block::Block(const Block& other) : logger(kLoggerName), type(other.type), data(other.data) {}

BlockNamedPipe::Block& BlockNamedPipe::Block::operator=(const Block& other)
{
    if (this == &other)
        return *this;
    // The old bytes are zeroed in place before the copy may reuse or release their buffer.
    SecureZeroMemory(data.data(), data.size());
    type = other.type;
    data = other.data;
    return *this;
}

BlockNamedPipe::Block::~Block()
{
    SecureZeroMemory(data.data(), data.size());
}

Byte BlockNamedPipe::Block::getType() const
{
    // The value is masked to its low byte: RESPONSE_ERROR (255) gives 0xFF, and a default block
    // gives 0.
    return static_cast<Byte>(type & 0xFF);
}

std::size_t BlockNamedPipe::Block::getTypeByteSize()
{
    return 1;
}

BlockNamedPipe::Block::Type BlockNamedPipe::Block::parseBlockType(std::string bytes)
{
    const Logger logger(kLoggerName);
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::Block::parseBlockType");
    if (bytes.size() > getTypeByteSize())
        TREVALK_THROW(logger, 7, LengthException, "trevalk::LengthException", "type data buffer too big");
    if (bytes.size() < getTypeByteSize())
        TREVALK_THROW(logger, 7, LengthException, "trevalk::LengthException", "type data buffer too small");
    const Byte value = static_cast<Byte>(bytes[0]);
    // Only the four enum values are returned. Anything else, including 0, is InvalidDataException.
    switch (value)
    {
    case TRANSMIT_MESSAGE:
    case TRANSCEIVE_MESSAGE:
    case RESPONSE_MESSAGE:
    case RESPONSE_ERROR:
        TREVALK_RETURN(logger, "trevalk::BlockNamedPipe::Block::Type", static_cast<Type>(value));
    default:
        TREVALK_THROW(logger, 7, InvalidDataException, "trevalk::InvalidDataException", "invlid type data");
    }
}

std::uint32_t BlockNamedPipe::Block::getDataLength() const
{
    return static_cast<std::uint32_t>(data.size());
}

std::size_t BlockNamedPipe::Block::getgetDataLengthByteSize()
{
    return 4;
}

std::uint32_t BlockNamedPipe::Block::parseDataLengthType(std::string bytes)
{
    const Logger logger(kLoggerName);
    TREVALK_METHOD_TRACER(logger, "trevalk::BlockNamedPipe::Block::parseDataLengthType");
    if (bytes.size() > getgetDataLengthByteSize())
        TREVALK_THROW(logger, 7, LengthException, "trevalk::LengthException", "data length buffer too big");
    if (bytes.size() < getgetDataLengthByteSize())
        TREVALK_THROW(logger, 7, LengthException, "trevalk::LengthException", "data length buffer too small");
    std::uint32_t length = 0;
    // Byte i is shifted left by 8*i. For example, the bytes 0x10 0x00 0x01 0x00 give 16 + 65536 =
    // 65552. Each char is cast through Byte before it is widened.
    for (std::size_t i = 0; i < 4; ++i)
        length |= static_cast<std::uint32_t>(static_cast<Byte>(bytes[i])) << (8 * i);
    TREVALK_RETURN(logger, "std::uint32_t", length);
}

std::string BlockNamedPipe::Block::getData() const
{
    return data;
}

// Each subclass only fixes the type, so Block's size check applies to its data too.
BlockNamedPipe::TransmitMessageBlock::TransmitMessageBlock(std::string blockData)
    : Block(TRANSMIT_MESSAGE, std::move(blockData)), logger(kLoggerName)
{
}

BlockNamedPipe::TransmitMessageBlock::~TransmitMessageBlock() {}

BlockNamedPipe::TransceiveMessageBlock::TransceiveMessageBlock(std::string blockData)
    : Block(TRANSCEIVE_MESSAGE, std::move(blockData)), logger(kLoggerName)
{
}

BlockNamedPipe::TransceiveMessageBlock::~TransceiveMessageBlock() {}

BlockNamedPipe::ResponseMessageBlock::ResponseMessageBlock(std::string blockData)
    : Block(RESPONSE_MESSAGE, std::move(blockData)), logger(kLoggerName)
{
}

BlockNamedPipe::ResponseMessageBlock::~ResponseMessageBlock() {}

BlockNamedPipe::ResponseErrorBlock::ResponseErrorBlock(std::string blockData)
    : Block(RESPONSE_ERROR, std::move(blockData)), logger(kLoggerName)
{
}

BlockNamedPipe::ResponseErrorBlock::~ResponseErrorBlock() {}

} // namespace trevalk
