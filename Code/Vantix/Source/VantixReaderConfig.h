// The configuration from which the reader factory builds a reader over the token.
#pragma once

namespace trevalk
{
namespace Smartcard
{

/// One flag byte, kept unchanged. The driver's active-token holder keeps a
/// configuration while a token is ready; every flag value gives the same reader.
class VantixReaderConfig
{
public:
    explicit VantixReaderConfig(char value);
    VantixReaderConfig(const VantixReaderConfig& other) = default;
    VantixReaderConfig& operator=(const VantixReaderConfig& other) = default;
    virtual ~VantixReaderConfig();

    /// The flag byte as it was given.
    char getValue() const;

private:
    char mValue;
};

} // namespace Smartcard
} // namespace trevalk
