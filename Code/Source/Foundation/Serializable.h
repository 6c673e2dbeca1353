// Interface of byte-encoded messages.
#pragma once

#include <cstddef>
#include <string>

namespace trevalk
{

/// A value with a byte encoding (Atr, CommandApdu, ResponseApdu, the
/// driver-tray messages).
class Serializable
{
public:
    /// Writes the encoding into buffer and returns the number of bytes written.
    /// A buffer shorter than serializedSize() is refused (each implementation
    /// names its exception).
    virtual std::size_t serializeTo(unsigned char* buffer, std::size_t length) const = 0;
    /// Puts the encoding into data (replacing its content) and returns its length.
    virtual std::size_t serializeTo(std::string& data) const = 0;
    /// The encoding as a new string.
    virtual std::string serialize() const;
    /// The length of the encoding.
    virtual std::size_t serializedSize() const = 0;
    virtual ~Serializable() {}
};

} // namespace trevalk
