/*
 * Checks a CipherKeyBlob of exactly size bytes and extracts its algorithm name and key. It tests
 * the fixed header first, then the name length and its single trailing zero unit, then the
 * key-data header. Each length is compared with size before the bytes it covers are read. The
 * outputs are written only at the end, so a refused blob leaves algorithm and key untouched.
 */
#include "CipherKeyBlob.h"

#include "LittleEndian.h"

#include <cstdint>
#include <cstring>

namespace trevalk
{
namespace platform
{

namespace
{
const std::size_t kBlobHeaderSize = 16;
const std::size_t kKeyDataHeaderSize = 12;
// Algorithm names are short ("AES"); a longer field is not a blob of ours.
const std::size_t kMaxAlgorithmNameBytes = 256;

} // namespace

SECURITY_STATUS CipherKeyBlob::parse(const BYTE* blob, std::size_t size, std::u16string& algorithm,
                                     SecureBytes& key)
{
    if (blob == nullptr || size < kBlobHeaderSize)
        return NTE_BAD_DATA;
    const std::uint64_t nameBytes = getLittleEndian32(blob + 8);
    const std::uint64_t keyDataBytes = getLittleEndian32(blob + 12);
    if (getLittleEndian32(blob) != kBlobHeaderSize ||
        getLittleEndian32(blob + 4) != NCRYPT_CIPHER_KEY_BLOB_MAGIC)
        return NTE_BAD_DATA;
    if (nameBytes < 2 || nameBytes % 2 != 0 || nameBytes > kMaxAlgorithmNameBytes)
        return NTE_BAD_DATA;
    // The lengths are 64-bit, so this sum cannot wrap. For example, "AES" with its zero is 8 name
    // bytes and a 16-byte key makes keyDataBytes 28, so size must be 16 + 8 + 28 = 52.
    if (kBlobHeaderSize + nameBytes + keyDataBytes != size || keyDataBytes < kKeyDataHeaderSize)
        return NTE_BAD_DATA;

    const BYTE* name = blob + kBlobHeaderSize;
    const std::size_t units = static_cast<std::size_t>(nameBytes / 2);
    std::u16string parsedName;
    for (std::size_t i = 0; i < units; ++i)
    {
        const char16_t unit = static_cast<char16_t>(name[2 * i] | (name[2 * i + 1] << 8));
        const bool last = i + 1 == units;
        if ((unit == 0) != last)
            return NTE_BAD_DATA; // exactly one zero, at the end
        if (!last)
            parsedName.push_back(unit);
    }
    if (parsedName.empty())
        return NTE_BAD_DATA;

    const BYTE* keyData = name + nameBytes;
    const std::uint64_t count = getLittleEndian32(keyData + 8);
    if (getLittleEndian32(keyData) != BCRYPT_KEY_DATA_BLOB_MAGIC ||
        getLittleEndian32(keyData + 4) != BCRYPT_KEY_DATA_BLOB_VERSION1 ||
        kKeyDataHeaderSize + count != keyDataBytes)
        return NTE_BAD_DATA;

    algorithm = parsedName;
    key = SecureBytes(keyData + kKeyDataHeaderSize, static_cast<std::size_t>(count));
    return ERROR_SUCCESS;
}

} // namespace platform
} // namespace trevalk
