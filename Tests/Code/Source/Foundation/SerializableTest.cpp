/*
 * Checks that Serializable::serialize, called through a base reference, returns exactly the bytes
 * that the buffer form of serializeTo writes. It uses a three-byte message whose string form
 * appends to whatever is already there.
 */
#include "Foundation/Serializable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using namespace trevalk;

namespace
{
// A three-byte message; serializeTo(string) appends on purpose, to show that
// serialize() starts from an empty string.
class Triple : public Serializable
{
public:
    std::size_t serializeTo(unsigned char* buffer, std::size_t length) const override
    {
        // A buffer shorter than serializedSize is refused before anything is written to it.
        if (length < serializedSize())
            throw std::length_error("buffer too small");
        std::memcpy(buffer, kBytes, sizeof kBytes);
        return sizeof kBytes;
    }
    std::size_t serializeTo(std::string& data) const override
    {
        data.append(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
        return data.size();
    }
    std::size_t serializedSize() const override { return sizeof kBytes; }

private:
    static constexpr unsigned char kBytes[3] = {0x3B, 0x00, 0xFF};
};
} // namespace

TEST(SerializableTest, SerializeGivesExactlyTheBufferEncoding)
{
    const Triple triple;
    const Serializable& message = triple;
    unsigned char buffer[3] = {};
    ASSERT_EQ(3u, message.serializeTo(buffer, sizeof buffer));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), sizeof buffer), message.serialize());
    // The explicit length 3 keeps the zero byte inside the expected string; a plain literal would
    // end at that byte.
    EXPECT_EQ(std::string("\x3B\x00\xFF", 3), message.serialize());
}
