// A private key directory for one test: TREVALK_KEYSTORE_DIR points at a
// folder inside a fresh temporary directory while it lives (the folder itself
// is not created, so the store's own creation is what the tests see).
#pragma once

#include "TempDirectory.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace KeyStoreTest
{

using Bytes = std::vector<std::uint8_t>;

inline Bytes le32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

/// The head of the "CipherKeyBlob" of a 32-byte AES key, written out by hand
/// from the layout: header size 16, "CPHR", name length 8, key data length
/// 44, u"AES" with its zero, "KDBM", version 1, byte count 32.
inline Bytes blobHead32()
{
    return {0x10, 0x00, 0x00, 0x00, 0x43, 0x50, 0x48, 0x52, 0x08, 0x00, 0x00, 0x00,
            0x2C, 0x00, 0x00, 0x00, 0x41, 0x00, 0x45, 0x00, 0x53, 0x00, 0x00, 0x00,
            0x4B, 0x44, 0x42, 0x4D, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
}

/// A "CipherKeyBlob" of any algorithm name and key.
inline Bytes cipherKeyBlob(const std::u16string& algorithm, const std::string& key)
{
    Bytes name;
    for (char16_t c : algorithm + u'\0')
        name = name + Bytes{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)};
    return le32(16) + bytesOf("CPHR") + le32(static_cast<std::uint32_t>(name.size())) +
           le32(static_cast<std::uint32_t>(12 + key.size())) + name + bytesOf("KDBM") + le32(1) +
           le32(static_cast<std::uint32_t>(key.size())) + bytesOf(key);
}

/// A key file of the store: "TVKS", version 1, export policy, blob size, blob.
inline Bytes keyFileContent(std::uint32_t policy, const Bytes& blob)
{
    return bytesOf("TVKS") + le32(1) + le32(policy) + le32(static_cast<std::uint32_t>(blob.size())) + blob;
}

inline void writeFile(const std::string& path, const Bytes& content)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

class KeyStoreDirectory
{
public:
    KeyStoreDirectory() : mPath(mRoot.path() + "/keys")
    {
        ::setenv("TREVALK_KEYSTORE_DIR", mPath.c_str(), 1);
    }
    ~KeyStoreDirectory() { ::unsetenv("TREVALK_KEYSTORE_DIR"); }
    KeyStoreDirectory(const KeyStoreDirectory&) = delete;
    KeyStoreDirectory& operator=(const KeyStoreDirectory&) = delete;

    /// The key directory.
    const std::string& path() const { return mPath; }
    /// The file of a key whose name has only letters, digits, '_' and '-'.
    std::string keyFile(const std::string& name) const { return mPath + "/" + name + ".key"; }

    /// The whole content of a file ("" when it cannot be read).
    static Bytes readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    trevalk::test::TempDirectory mRoot{"trevalk-keys"};
    std::string mPath;
};

} // namespace KeyStoreTest
