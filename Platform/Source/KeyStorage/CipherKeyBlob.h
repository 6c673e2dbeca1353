// The NCRYPT_CIPHER_KEY_BLOB layout ("CipherKeyBlob"), all integers 32-bit
// little-endian:
//
//   0   cbSize      16
//   4   dwMagic     "CPHR"
//   8   cbAlgName   bytes of the algorithm name, UTF-16LE with its zero
//   12  cbKeyData   12 + n
//   16  the algorithm name
//   ..  key data:   "KDBM", version 1, n, then the n key bytes
#pragma once

#include "SecureBytes.h"
#include "ncrypt.h"

#include <cstddef>
#include <string>

namespace trevalk
{
namespace platform
{

/// Checks and reads the blobs that NCryptImportKey receives and the key files
/// hold.
class CipherKeyBlob
{
public:
    /// Reads a blob of exactly size bytes: ERROR_SUCCESS with the algorithm
    /// name and the key bytes, or NTE_BAD_DATA when a field is wrong or the
    /// lengths do not add up to size. Never reads outside the size bytes.
    static SECURITY_STATUS parse(const BYTE* blob, std::size_t size, std::u16string& algorithm,
                                 SecureBytes& key);
};

} // namespace platform
} // namespace trevalk
