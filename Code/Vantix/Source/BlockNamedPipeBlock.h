// The blocks that BlockNamedPipe writes and reads.
#pragma once

#include "BlockNamedPipe.h"
#include "Foundation/Byte.h"
#include <trevalk/Logger.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace trevalk
{

/// One block in memory: its type and its data. A value: copied into and out
/// of BlockNamedPipe's operations; each copy keeps a logger of its own. The
/// data are wiped when a block lets go of them (they may hold a session key).
class BlockNamedPipe::Block
{
public:
    enum Type : std::int32_t
    {
        TRANSMIT_MESSAGE = 1,
        TRANSCEIVE_MESSAGE = 2,
        RESPONSE_MESSAGE = 3,
        RESPONSE_ERROR = 255
    };

    /// Empty data; the type is 0 until a block is assigned to it.
    Block();
    /// Any type is taken. LengthException "data buffer too big. 4294967295"
    /// for data of 2^32 bytes or more.
    Block(Type type, std::string data);
    Block(const Block& other);
    Block& operator=(const Block& other);
    virtual ~Block();

    Byte getType() const;
    /// The size of the type field: 1.
    static std::size_t getTypeByteSize();
    /// The type of a type field: LengthException "type data buffer too big"
    /// / "type data buffer too small" unless bytes holds one byte;
    /// InvalidDataException "invlid type data" unless it is 1, 2, 3 or 255.
    static Type parseBlockType(std::string bytes);
    std::uint32_t getDataLength() const;
    /// The size of the length field: 4.
    static std::size_t getgetDataLengthByteSize();
    /// The little-endian value of a length field: LengthException "data
    /// length buffer too big" / "data length buffer too small" unless bytes
    /// holds 4 bytes.
    static std::uint32_t parseDataLengthType(std::string bytes);
    std::string getData() const;

private:
    Logger logger;
    Type type;
    std::string data;
};

/// Type 1: a one-way message.
class BlockNamedPipe::TransmitMessageBlock : public BlockNamedPipe::Block
{
public:
    explicit TransmitMessageBlock(std::string data);
    ~TransmitMessageBlock() override;

private:
    Logger logger;
};

/// Type 2: a request that expects an answer.
class BlockNamedPipe::TransceiveMessageBlock : public BlockNamedPipe::Block
{
public:
    explicit TransceiveMessageBlock(std::string data);
    ~TransceiveMessageBlock() override;

private:
    Logger logger;
};

/// Type 3: an answer.
class BlockNamedPipe::ResponseMessageBlock : public BlockNamedPipe::Block
{
public:
    explicit ResponseMessageBlock(std::string data);
    ~ResponseMessageBlock() override;

private:
    Logger logger;
};

/// Type 255: an error answer.
class BlockNamedPipe::ResponseErrorBlock : public BlockNamedPipe::Block
{
public:
    explicit ResponseErrorBlock(std::string data);
    ~ResponseErrorBlock() override;

private:
    Logger logger;
};

} // namespace trevalk
