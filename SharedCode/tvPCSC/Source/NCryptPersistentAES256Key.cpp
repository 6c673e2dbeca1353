/*
 * Keeps one AES key under a fixed name in the Microsoft software key storage provider. store
 * imports the bytes as a cipher key blob, sets an export policy that allows plaintext export, and
 * finalizes the key. load finds the key by enumerating the stored names and exports it back in the
 * same blob format. remove finds the key and deletes it. Each public method opens its own provider
 * handle, and ScopedObject and ScopedEnumeration free every handle and enumeration buffer on every
 * exit. Provider failures become InternalErrorException through fail; running out of enumerated
 * names becomes KeyNotFoundException.
 */
#include "NCryptPersistentAES256Key.h"

#include "Foundation/StringFunctions.h"
#include "ncrypt.h"

#include <trevalk/WipeGuard.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace trevalk
{
namespace Smartcard
{

// Each exception constructor and destructor passes the message or the copied object to its base
// and adds no state of its own.
NCryptPersistentAES256Key::NCryptPersistentAES256KeyException::NCryptPersistentAES256KeyException(
    const std::string& message)
    : trevalk::Exception(message)
{
}
NCryptPersistentAES256Key::NCryptPersistentAES256KeyException::NCryptPersistentAES256KeyException(
    const NCryptPersistentAES256KeyException& other)
    : trevalk::Exception(other)
{
}
NCryptPersistentAES256Key::NCryptPersistentAES256KeyException::~NCryptPersistentAES256KeyException() noexcept
{
}

NCryptPersistentAES256Key::KeyNotFoundException::KeyNotFoundException(const std::string& message)
    : NCryptPersistentAES256KeyException(message)
{
}
NCryptPersistentAES256Key::KeyNotFoundException::KeyNotFoundException(const KeyNotFoundException& other)
    : NCryptPersistentAES256KeyException(other)
{
}
NCryptPersistentAES256Key::KeyNotFoundException::~KeyNotFoundException() noexcept {}

namespace
{
/// Frees a provider or key handle when the scope ends, unless released.
class ScopedObject
{
public:
    // Zero means "no handle". The destructor tests for it, so an object that never received a
    // handle frees nothing.
    ScopedObject() : mHandle(0) {}
    ~ScopedObject()
    {
        if (mHandle != 0)
            NCryptFreeObject(mHandle);
    }
    ScopedObject(const ScopedObject&) = delete;
    ScopedObject& operator=(const ScopedObject&) = delete;

    // Hands the slot to an NCrypt call that writes the new handle into it. Use it only on an empty
    // object, because a handle already held would be overwritten without being freed.
    NCRYPT_HANDLE* out() { return &mHandle; }
    NCRYPT_HANDLE get() const { return mHandle; }
    /// For a handle that a call has freed itself (a deleted key).
    void release() { mHandle = 0; }

private:
    NCRYPT_HANDLE mHandle;
};

/// The status as the error messages show it: unsigned, upper-case
/// hexadecimal, no prefix, no leading zeros.
std::string statusText(SECURITY_STATUS status)
{
    // The cast keeps a negative NTE_ status from being printed with a sign; it prints as its
    // 32-bit pattern.
    return encodeHexNumber(static_cast<std::uint32_t>(status));
}

[[noreturn]] void fail(const char* call, SECURITY_STATUS status)
{
    // Every message names the call first, so store's three steps and load's two exports can be
    // told apart in the text.
    throw trevalk::InternalErrorException(std::string(call) + " error: " + statusText(status));
}

/// The name as the provider's UTF-16 text, without the terminating zero.
std::u16string toUtf16(const std::wstring& name)
{
    std::u16string text;
    // Where wchar_t is 16 bits, every unit is below 0x10000 and is copied unchanged, surrogates
    // included. Only a 32-bit wchar_t reaches the pair encoding.
    for (wchar_t c : name)
    {
        const std::uint32_t code = static_cast<std::uint32_t>(c);
        if (code < 0x10000)
        {
            text.push_back(static_cast<char16_t>(code));
            continue;
        }
        // Example: U+1F600 minus 0x10000 is 0xF600, so the pair is 0xD800 + 0x3D = 0xD83D and
        // 0xDC00 + 0x200 = 0xDE00.
        text.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
        text.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
    return text;
}

/// Each wide character narrowed to one byte, for the not-found message.
std::string narrowed(const std::wstring& name)
{
    std::string text;
    for (wchar_t c : name)
        text.push_back(static_cast<char>(c));
    return text;
}

void openProvider(ScopedObject& provider)
{
    const SECURITY_STATUS status = NCryptOpenStorageProvider(provider.out(), MS_KEY_STORAGE_PROVIDER, 0);
    if (status != ERROR_SUCCESS)
        fail("NCryptOpenStorageProvider", status);
}

/// Frees the enumeration state when the search ends, however it ends.
class ScopedEnumeration
{
public:
    ScopedEnumeration() : mState(nullptr) {}
    ~ScopedEnumeration()
    {
        if (mState != nullptr)
            NCryptFreeBuffer(mState);
    }
    ScopedEnumeration(const ScopedEnumeration&) = delete;
    ScopedEnumeration& operator=(const ScopedEnumeration&) = delete;

    // NCryptEnumKeys starts with a null state and fills it on the first call. The same pointer is
    // passed back on each later call so that enumeration continues where it stopped.
    PVOID* state() { return &mState; }

private:
    PVOID mState;
};

/// Looks the name up among the stored keys (case and length must match) and
/// opens the key.
void findKey(const ScopedObject& provider, const std::wstring& keyName, ScopedObject& key)
{
    // Converted once and used twice: for the comparisons, and through c_str as the zero-terminated
    // name given to NCryptOpenKey.
    const std::u16string wanted = toUtf16(keyName);
    ScopedEnumeration enumeration;
    for (;;)
    {
        // Each call yields one key name in a buffer of its own, which is freed right after the
        // comparison whether or not it matched.
        NCryptKeyName* found = nullptr;
        const SECURITY_STATUS status =
            NCryptEnumKeys(provider.get(), nullptr, &found, enumeration.state(), 0);
        // Reaching the end of the stored keys is the only path to KeyNotFoundException. A failed
        // open after a match still goes through fail.
        if (status == NTE_NO_MORE_ITEMS)
            throw NCryptPersistentAES256Key::KeyNotFoundException("could not find key with name '" +
                                                                  narrowed(keyName) + "'");
        // Any other failure ends the search: calling again could repeat it
        // without end.
        if (status != ERROR_SUCCESS)
            fail("NCryptEnumKeys", status);
        // A null entry or a null name counts as no match, and the search goes on.
        const bool match =
            found != nullptr && found->pszName != nullptr && std::u16string(found->pszName) == wanted;
        NCryptFreeBuffer(found);
        if (match)
            break;
    }
    // Flags 0 opens the key among the user's keys, where store imports it, since store's import
    // also omits the machine-key flag.
    const SECURITY_STATUS status = NCryptOpenKey(provider.get(), key.out(), wanted.c_str(), 0, 0);
    if (status != ERROR_SUCCESS)
        fail("NCryptOpenKey", status);
}

/// The "CipherKeyBlob" of the key bytes: the blob header, "AES" with its
/// zero, the key data header, the bytes.
std::vector<BYTE> cipherKeyBlob(const std::string& keyBytes)
{
    // Example for 32 key bytes: 16 bytes of blob header (four ULONGs), 8 for L"AES" with its zero,
    // 12 for the key data header, then the 32 bytes. That is 68 in all, and cbKeyData in the outer
    // header is 12 + 32 = 44.
    const ULONG count = static_cast<ULONG>(keyBytes.size());
    const NCRYPT_KEY_BLOB_HEADER header = {sizeof(NCRYPT_KEY_BLOB_HEADER), NCRYPT_CIPHER_KEY_BLOB_MAGIC,
                                           sizeof(NCRYPT_AES_ALGORITHM),
                                           static_cast<ULONG>(sizeof(BCRYPT_KEY_DATA_BLOB_HEADER) + count)};
    const BCRYPT_KEY_DATA_BLOB_HEADER keyData = {BCRYPT_KEY_DATA_BLOB_MAGIC, BCRYPT_KEY_DATA_BLOB_VERSION1,
                                                 count};
    std::vector<BYTE> blob(sizeof header + sizeof(NCRYPT_AES_ALGORITHM) + sizeof keyData + count);
    BYTE* at = blob.data();
    std::memcpy(at, &header, sizeof header);
    at += sizeof header;
    std::memcpy(at, NCRYPT_AES_ALGORITHM, sizeof(NCRYPT_AES_ALGORITHM));
    at += sizeof(NCRYPT_AES_ALGORITHM);
    std::memcpy(at, &keyData, sizeof keyData);
    at += sizeof keyData;
    // Empty input copies nothing and leaves a 36-byte blob of headers and name alone.
    if (count != 0)
        std::memcpy(at, keyBytes.data(), count);
    return blob;
}

/// The key bytes of an exported blob of size bytes; never reads past them.
std::string keyBytesOf(const std::vector<BYTE>& blob, DWORD size)
{
    // The smaller of the reported and the allocated size bounds every read. Offsets are summed in
    // 64 bits, so a large cbAlgName or cbKeyData cannot wrap past a check.
    const std::uint64_t available = std::min<std::uint64_t>(size, blob.size());
    NCRYPT_KEY_BLOB_HEADER header;
    if (available < sizeof header)
        throw trevalk::InternalErrorException(
            "NCryptExportKey returned a key blob shorter than its headers declare");
    std::memcpy(&header, blob.data(), sizeof header);
    // The key data header is located through cbAlgName as written in the blob, not through a fixed
    // length. With L"AES", the header starts at 24 and the key bytes at 36.
    const std::uint64_t keyDataAt = sizeof header + static_cast<std::uint64_t>(header.cbAlgName);
    BCRYPT_KEY_DATA_BLOB_HEADER keyData;
    if (available < keyDataAt + sizeof keyData)
        throw trevalk::InternalErrorException(
            "NCryptExportKey returned a key blob shorter than its headers declare");
    std::memcpy(&keyData, blob.data() + keyDataAt, sizeof keyData);
    const std::uint64_t bytesAt = keyDataAt + sizeof keyData;
    if (available < bytesAt + keyData.cbKeyData)
        throw trevalk::InternalErrorException(
            "NCryptExportKey returned a key blob shorter than its headers declare");
    return std::string(reinterpret_cast<const char*>(blob.data() + bytesAt), keyData.cbKeyData);
}
} // namespace

// Only the name is kept. No provider is opened until a method runs, so construction never touches
// the key store.
NCryptPersistentAES256Key::NCryptPersistentAES256Key(std::wstring keyName) : mKeyName(std::move(keyName)) {}

std::string NCryptPersistentAES256Key::load() const
{
    ScopedObject provider;
    openProvider(provider);
    ScopedObject key;
    // findKey throws before any export when the name is absent, so a missing key is never reported
    // as an export failure.
    findKey(provider, mKeyName, key);

    // The first call passes no buffer and only asks for the size. The second fills a buffer of
    // that size and sets size to the bytes actually written.
    DWORD size = 0;
    SECURITY_STATUS status =
        NCryptExportKey(key.get(), 0, NCRYPT_CIPHER_KEY_BLOB, nullptr, nullptr, 0, &size, 0);
    if (status != ERROR_SUCCESS)
        fail("NCryptExportKey (getSize)", status);
    std::vector<BYTE> blob(size);
    // The guard is set up before the blob is filled, so it spans every exit that follows,
    // including a throw from the second export or from keyBytesOf.
    const WipeGuard wipeBlob(blob);
    status = NCryptExportKey(key.get(), 0, NCRYPT_CIPHER_KEY_BLOB, nullptr, blob.data(), size, &size, 0);
    if (status != ERROR_SUCCESS)
        fail("NCryptExportKey (getSize+Data)", status);
    // size from the second call bounds the parse together with blob.size(), so a shorter write is
    // never read past.
    return keyBytesOf(blob, size);
}

void NCryptPersistentAES256Key::store(const std::string& keyBytes) const
{
    ScopedObject provider;
    openProvider(provider);

    std::vector<BYTE> blob = cipherKeyBlob(keyBytes);
    const WipeGuard wipeBlob(blob);
    // The name with its terminating zero: 2 bytes a UTF-16 unit, 2 more.
    std::u16string name = toUtf16(mKeyName);
    // The byte count includes the terminator; for example, a 4-unit name gives 10. Passing the
    // name as NCRYPTBUFFER_PKCS_KEY_NAME makes the import a named, stored key.
    NCryptBuffer nameBuffer = {static_cast<ULONG>(2 * name.size() + 2), NCRYPTBUFFER_PKCS_KEY_NAME, &name[0]};
    NCryptBufferDesc parameters = {NCRYPTBUFFER_VERSION, 1, &nameBuffer};

    ScopedObject key;
    // NCRYPT_OVERWRITE_KEY_FLAG lets a later store replace a key of the same name.
    // NCRYPT_DO_NOT_FINALIZE_FLAG keeps the key open so the export policy can be set before
    // NCryptFinalizeKey.
    SECURITY_STATUS status = NCryptImportKey(provider.get(), 0, NCRYPT_CIPHER_KEY_BLOB, &parameters,
                                             key.out(), blob.data(), static_cast<DWORD>(blob.size()),
                                             NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_DO_NOT_FINALIZE_FLAG);
    if (status != ERROR_SUCCESS)
        fail("NCryptImportKey", status);

    // Plaintext export is required because load exports with no wrapping key (the second argument
    // is 0).
    DWORD exportPolicy = NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
    status =
        NCryptSetProperty(key.get(), NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&exportPolicy),
                          sizeof exportPolicy, NCRYPT_PERSIST_ONLY_FLAG);
    if (status != ERROR_SUCCESS)
        fail("NCryptSetProperty (exportPolicy)", status);

    // Finalizing last commits the key together with the policy set above.
    status = NCryptFinalizeKey(key.get(), 0);
    if (status != ERROR_SUCCESS)
        fail("NCryptFinalizeKey", status);
}

void NCryptPersistentAES256Key::remove() const
{
    ScopedObject provider;
    openProvider(provider);
    ScopedObject key;
    findKey(provider, mKeyName, key);

    const SECURITY_STATUS status = NCryptDeleteKey(key.get(), 0);
    if (status != ERROR_SUCCESS)
        fail("NCryptDeleteKey", status);
    // A successful delete frees the key handle itself.
    key.release();
}

} // namespace Smartcard
} // namespace trevalk
