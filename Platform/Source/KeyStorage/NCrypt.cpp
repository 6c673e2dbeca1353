// The NCrypt* calls: argument checks, handles and buffers here; the files in
// KeyDirectory, the blob layout in CipherKeyBlob.
#include "ncrypt.h"

#include "../Handle/KernelObject.h"
#include "CipherKeyBlob.h"
#include "KeyDirectory.h"
#include "LittleEndian.h"
#include "SecureBytes.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

using trevalk::platform::CipherKeyBlob;
using trevalk::platform::KernelObject;
using trevalk::platform::KeyDirectory;
using trevalk::platform::SecureBytes;

namespace
{
// Longer texts are not names of this provider; the limit keeps a missing
// terminator from walking through memory.
const std::size_t kMaxTextUnits = 1024;
// Caps cBuffers in an import's parameter list, so a corrupt count is refused before the buffers
// are walked.
const std::size_t kMaxParameterBuffers = 16;

// A provider handle's object. It holds the key directory taken from the configuration when the
// provider was opened, and answers false to closableByCloseHandle; NCryptFreeObject is the call
// here that releases it.
class ProviderObject : public KernelObject
{
public:
    explicit ProviderObject(std::string path) : directory(std::move(path)) {}
    bool closableByCloseHandle() const override { return false; }

    const KeyDirectory directory;
};

// A key handle's object. Its entry and both flags are read and changed only under lock. finalized
// is true once the entry matches the key file, either because it was read from there or because
// finalizeLocked wrote it.
class KeyObject : public KernelObject
{
public:
    KeyObject(const KeyDirectory& directory, std::u16string name)
        : directory(directory), name(std::move(name))
    {
    }
    bool closableByCloseHandle() const override { return false; }
    // Closing wipes the key bytes held in memory; a call that still holds the object afterwards
    // finds an empty blob.
    void onClose() override
    {
        std::lock_guard<std::mutex> guard(lock);
        entry.blob.clear();
    }

    // Copied from the provider, so the key keeps working after its provider handle is freed.
    const KeyDirectory directory;
    const std::u16string name;
    std::mutex lock;
    KeyDirectory::Entry entry;
    // False only for an import with NCRYPT_DO_NOT_FINALIZE_FLAG until NCryptFinalizeKey succeeds.
    // While false, NCryptSetProperty may change the entry, export gives NTE_BAD_KEY_STATE and
    // delete gives NTE_BAD_KEYSET.
    bool finalized = false;
    // Taken from NCRYPT_OVERWRITE_KEY_FLAG at import and passed to KeyDirectory::write, where
    // false makes an existing key of that name give NTE_EXISTS.
    bool replace = false;
};

// Buffers handed out by NCryptEnumKeys, each freed once by NCryptFreeBuffer.
class Buffer
{
public:
    // The virtual destructor makes Buffer polymorphic, so the table can hold both kinds as
    // shared_ptr<Buffer> and NCryptEnumKeys can recover a state with dynamic_pointer_cast.
    virtual ~Buffer() {}
};

class KeyNameBuffer : public Buffer
{
public:
    // Each string gets an explicit zero so pszName and pszAlgid are zero-terminated. They point
    // into this object's own members, which stay in place because the object lives only behind a
    // shared_ptr until NCryptFreeBuffer drops it.
    KeyNameBuffer(const std::u16string& keyName, const std::u16string& algorithm)
        : name(keyName + u'\0'), algid(algorithm + u'\0')
    {
        entry.pszName = &name[0];
        entry.pszAlgid = &algid[0];
        entry.dwLegacyKeySpec = 0;
        entry.dwFlags = 0;
    }

    NCryptKeyName entry;

private:
    std::u16string name;
    std::u16string algid;
};

// The opaque enumeration state of NCryptEnumKeys: a sorted snapshot of names taken on the first
// call, plus the index of the next one. The index advances under lock, so threads sharing one
// state each get a different name.
class EnumerationState : public Buffer
{
public:
    EnumerationState(const KeyDirectory& directory, std::vector<std::u16string> names)
        : directory(directory), names(std::move(names))
    {
    }

    const KeyDirectory directory;
    std::mutex lock;
    const std::vector<std::u16string> names;
    std::size_t next = 0;
};

// Every pointer handed out by NCryptEnumKeys, keyed by that address, so NCryptFreeBuffer can tell
// its own buffers from any other pointer and free each only once.
struct BufferTable
{
    std::mutex lock;
    std::unordered_map<const void*, std::shared_ptr<Buffer>> buffers;
};

BufferTable& bufferTable()
{
    // Made on first use and never destroyed, so calls made while other static objects are torn
    // down still find the table.
    static BufferTable* instance = new BufferTable;
    return *instance;
}

void registerBuffer(const void* address, std::shared_ptr<Buffer> buffer)
{
    BufferTable& table = bufferTable();
    std::lock_guard<std::mutex> guard(table.lock);
    // Keys are addresses of live objects, so no two registered buffers share one.
    table.buffers.emplace(address, std::move(buffer));
}

std::shared_ptr<Buffer> findBuffer(const void* address)
{
    BufferTable& table = bufferTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.buffers.find(address);
    // The returned copy of the shared_ptr keeps the buffer alive for the caller even if
    // NCryptFreeBuffer removes it meanwhile.
    return found == table.buffers.end() ? nullptr : found->second;
}

HANDLE asHandle(NCRYPT_HANDLE handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// Callers treat a null result as a handle that is missing or of another kind, and answer
// NTE_INVALID_HANDLE.
template <class Kind> std::shared_ptr<Kind> find(NCRYPT_HANDLE handle)
{
    return trevalk::platform::findHandleAs<Kind>(asHandle(handle));
}

NCRYPT_HANDLE insert(std::shared_ptr<KernelObject> object)
{
    return reinterpret_cast<NCRYPT_HANDLE>(trevalk::platform::insertHandle(std::move(object)));
}

void release(NCRYPT_HANDLE handle)
{
    // A handle that is already gone gives null here, and then onClose is not called again.
    const std::shared_ptr<KernelObject> object = trevalk::platform::removeHandle(asHandle(handle));
    if (object)
        object->onClose();
}

// True when flags has no bit outside allowed; zero always passes. For example, NCRYPT_SILENT_FLAG
// alone passes any check that allows it, while any other bit makes the callers answer
// NTE_BAD_FLAGS.
bool onlyFlags(DWORD flags, DWORD allowed)
{
    return (flags & ~allowed) == 0;
}

/// The zero-terminated text, or false when it has no zero within the limit.
bool readText(LPCWSTR text, std::u16string& out)
{
    if (text == nullptr)
        return false;
    // Reads at most kMaxTextUnits units: a zero at index 1023 gives a 1023-unit text, while 1024
    // units without a zero fail. For example, "ab" with its zero stops at i = 2 and gives "ab".
    for (std::size_t i = 0; i < kMaxTextUnits; ++i)
    {
        if (text[i] == 0)
        {
            out.assign(text, i);
            return true;
        }
    }
    return false;
}

bool isText(LPCWSTR text, const char16_t* expected)
{
    std::u16string value;
    // An exact, case-sensitive match; a null or overlong text never matches.
    return readText(text, value) && value == expected;
}

/// The key name of an import's parameter list: ERROR_SUCCESS with the name,
/// NTE_NOT_SUPPORTED when there is none (keys without a name are not kept).
SECURITY_STATUS keyNameParameter(const NCryptBufferDesc* parameters, std::u16string& name)
{
    if (parameters == nullptr)
        return NTE_NOT_SUPPORTED;
    // A descriptor with another version, too many buffers, or a nonzero count with no array is
    // malformed.
    if (parameters->ulVersion != NCRYPTBUFFER_VERSION || parameters->cBuffers > kMaxParameterBuffers ||
        (parameters->cBuffers != 0 && parameters->pBuffers == nullptr))
        return NTE_INVALID_PARAMETER;
    bool found = false;
    for (ULONG i = 0; i < parameters->cBuffers; ++i)
    {
        const NCryptBuffer& buffer = parameters->pBuffers[i];
        // Any buffer type other than the key name makes the whole import unsupported; such a
        // buffer is not skipped.
        if (buffer.BufferType != NCRYPTBUFFER_PKCS_KEY_NAME)
            return NTE_NOT_SUPPORTED;
        // Only one key name is allowed, and its byte count must be a positive even number so that
        // it holds whole UTF-16 units.
        if (found || buffer.pvBuffer == nullptr || buffer.cbBuffer < 2 || buffer.cbBuffer % 2 != 0)
            return NTE_INVALID_PARAMETER;
        const std::size_t units = buffer.cbBuffer / 2;
        std::u16string text(units, u'\0');
        // Copying first means the caller's buffer need not be aligned for char16_t. The name ends
        // at the first zero, wherever it lies; for example, cbBuffer 8 holding "ab", zero, zero
        // gives 4 units, end 2 and the name "ab".
        std::memcpy(&text[0], buffer.pvBuffer, buffer.cbBuffer);
        const std::size_t end = text.find(u'\0');
        if (end == std::u16string::npos)
            return NTE_INVALID_PARAMETER;
        name = text.substr(0, end);
        found = true;
    }
    // An empty list (cBuffers 0) lands here.
    if (!found)
        return NTE_NOT_SUPPORTED;
    // An empty name, from a buffer that starts with a zero, fails isValidName and gives
    // NTE_INVALID_PARAMETER.
    return KeyDirectory::isValidName(name) ? ERROR_SUCCESS : NTE_INVALID_PARAMETER;
}

bool isAesKeySize(std::size_t size)
{
    // The AES key lengths in bytes: 128, 192 and 256 bits.
    return size == 16 || size == 24 || size == 32;
}

/// Writes the key's file; the caller holds the key's lock.
SECURITY_STATUS finalizeLocked(KeyObject& key)
{
    // A key is written at most once per handle, so a second finalize gives NTE_BAD_KEY_STATE.
    // After a failed write finalized stays false, so NCryptFinalizeKey may try again.
    if (key.finalized)
        return NTE_BAD_KEY_STATE;
    const SECURITY_STATUS status = key.directory.write(key.name, key.entry, key.replace);
    if (status == ERROR_SUCCESS)
        key.finalized = true;
    return status;
}
} // namespace

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName,
                                          DWORD dwFlags)
{
    if (phProvider == nullptr)
        return NTE_INVALID_PARAMETER;
    // A null name opens this provider as the default; any name other than MS_KEY_STORAGE_PROVIDER
    // is refused.
    if (pszProviderName != nullptr && !isText(pszProviderName, MS_KEY_STORAGE_PROVIDER))
        return NTE_BAD_PROVIDER;
    // The directory is taken from the configuration at each open, so each provider handle keeps
    // the path that was in effect when it was opened.
    if (dwFlags != 0)
        return NTE_BAD_FLAGS;
    *phProvider = insert(std::make_shared<ProviderObject>(KeyDirectory::configuredPath()));
    return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                               PVOID* ppEnumState, DWORD dwFlags)
{
    if (ppKeyName == nullptr || ppEnumState == nullptr)
        return NTE_INVALID_PARAMETER;
    const std::shared_ptr<ProviderObject> provider = find<ProviderObject>(hProvider);
    if (!provider)
        return NTE_INVALID_HANDLE;
    if (pszScope != nullptr)
        return NTE_NOT_SUPPORTED;
    if (!onlyFlags(dwFlags, NCRYPT_SILENT_FLAG))
        return NTE_BAD_FLAGS;

    std::shared_ptr<EnumerationState> state;
    // The first call, with *ppEnumState null, takes the snapshot and registers the state. The
    // caller passes the same pointer back for each further name and frees it with
    // NCryptFreeBuffer. A directory that cannot be read fails before anything is registered.
    if (*ppEnumState == nullptr)
    {
        std::vector<std::u16string> names;
        const SECURITY_STATUS status = provider->directory.names(names);
        if (status != ERROR_SUCCESS)
            return status;
        state = std::make_shared<EnumerationState>(provider->directory, std::move(names));
        registerBuffer(state.get(), state);
        *ppEnumState = state.get();
    }
    else
    {
        // A pointer not handed out as an enumeration state, including a name buffer from an
        // earlier call, is refused.
        state = std::dynamic_pointer_cast<EnumerationState>(findBuffer(*ppEnumState));
        if (!state)
            return NTE_INVALID_PARAMETER;
    }

    std::u16string name;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // After the last name, every further call gives NTE_NO_MORE_ITEMS; the state stays
        // registered until it is freed.
        if (state->next >= state->names.size())
            return NTE_NO_MORE_ITEMS;
        name = state->names[state->next++];
    }
    // The algorithm comes from the key's file; a file that does not read
    // (gone meanwhile, malformed) is still listed, with an empty algorithm.
    KeyDirectory::Entry entry;
    std::u16string algorithm;
    SecureBytes key;
    // key serves only the parse and is wiped when this call returns.
    if (state->directory.read(name, entry) == ERROR_SUCCESS)
        CipherKeyBlob::parse(entry.blob.data(), entry.blob.size(), algorithm, key);
    const std::shared_ptr<KeyNameBuffer> result = std::make_shared<KeyNameBuffer>(name, algorithm);
    // Each name is its own buffer, registered under the address of its NCryptKeyName, and the
    // caller frees it with NCryptFreeBuffer.
    registerBuffer(&result->entry, result);
    *ppKeyName = &result->entry;
    return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags)
{
    if (phKey == nullptr)
        return NTE_INVALID_PARAMETER;
    const std::shared_ptr<ProviderObject> provider = find<ProviderObject>(hProvider);
    if (!provider)
        return NTE_INVALID_HANDLE;
    std::u16string name;
    // Any legacy key spec other than zero is refused.
    if (!readText(pszKeyName, name) || !KeyDirectory::isValidName(name) || dwLegacyKeySpec != 0)
        return NTE_INVALID_PARAMETER;
    if (!onlyFlags(dwFlags, NCRYPT_SILENT_FLAG))
        return NTE_BAD_FLAGS;

    // The key's file is read once, at open; the handle keeps that entry, and later changes to the
    // file are not seen through it.
    const std::shared_ptr<KeyObject> key = std::make_shared<KeyObject>(provider->directory, name);
    const SECURITY_STATUS status = provider->directory.read(name, key->entry);
    if (status != ERROR_SUCCESS)
        return status;
    // A key read from its file is already stored, so NCryptSetProperty and NCryptFinalizeKey
    // refuse it with NTE_BAD_KEY_STATE.
    key->finalized = true;
    *phKey = insert(key);
    return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey,
                                LPCWSTR pszBlobType, NCryptBufferDesc* pParameterList,
                                NCRYPT_KEY_HANDLE* phKey, PBYTE pbData, DWORD cbData, DWORD dwFlags)
{
    if (phKey == nullptr || pszBlobType == nullptr || pbData == nullptr)
        return NTE_INVALID_PARAMETER;
    const std::shared_ptr<ProviderObject> provider = find<ProviderObject>(hProvider);
    if (!provider)
        return NTE_INVALID_HANDLE;
    // Only unwrapped blobs are imported; an import key is not supported.
    if (hImportKey != 0)
        return NTE_NOT_SUPPORTED;
    if (!isText(pszBlobType, NCRYPT_CIPHER_KEY_BLOB))
        return NTE_BAD_TYPE;
    if (!onlyFlags(dwFlags, NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_DO_NOT_FINALIZE_FLAG | NCRYPT_SILENT_FLAG))
        return NTE_BAD_FLAGS;

    std::u16string name;
    // The name is checked before the blob, so a missing name gives NTE_NOT_SUPPORTED even when the
    // blob is malformed.
    SECURITY_STATUS status = keyNameParameter(pParameterList, name);
    if (status != ERROR_SUCCESS)
        return status;
    std::u16string algorithm;
    SecureBytes keyBytes;
    status = CipherKeyBlob::parse(pbData, cbData, algorithm, keyBytes);
    if (status != ERROR_SUCCESS)
        return status;
    // Only AES keys of 16, 24 or 32 bytes are kept; keyBytes serves only these checks and is wiped
    // on return.
    if (algorithm != NCRYPT_AES_ALGORITHM)
        return NTE_NOT_SUPPORTED;
    if (!isAesKeySize(keyBytes.size()))
        return NTE_BAD_DATA;
    const std::shared_ptr<KeyObject> key = std::make_shared<KeyObject>(provider->directory, name);
    // The file stores the caller's blob byte for byte, not a rebuilt one.
    key->entry.blob = SecureBytes(pbData, cbData);
    key->replace = (dwFlags & NCRYPT_OVERWRITE_KEY_FLAG) != 0;

    // Without NCRYPT_DO_NOT_FINALIZE_FLAG the key is written at once with export policy zero, so a
    // later NCryptExportKey gives NTE_NOT_SUPPORTED. To store a policy, import with that flag,
    // call NCryptSetProperty, then NCryptFinalizeKey. On a failed write no handle is made, and the
    // dropped object wipes its blob.
    if ((dwFlags & NCRYPT_DO_NOT_FINALIZE_FLAG) == 0)
    {
        // The object is not yet shared, but finalizeLocked expects its lock to be held.
        std::lock_guard<std::mutex> guard(key->lock);
        status = finalizeLocked(*key);
        if (status != ERROR_SUCCESS)
            return status;
    }
    *phKey = insert(key);
    return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                NCryptBufferDesc* pParameterList, PBYTE pbOutput, DWORD cbOutput,
                                DWORD* pcbResult, DWORD dwFlags)
{
    if (pcbResult == nullptr || pszBlobType == nullptr)
        return NTE_INVALID_PARAMETER;
    const std::shared_ptr<KeyObject> key = find<KeyObject>(hKey);
    if (!key)
        return NTE_INVALID_HANDLE;
    if (hExportKey != 0 || pParameterList != nullptr)
        return NTE_NOT_SUPPORTED;
    if (!isText(pszBlobType, NCRYPT_CIPHER_KEY_BLOB))
        return NTE_BAD_TYPE;
    if (!onlyFlags(dwFlags, NCRYPT_SILENT_FLAG))
        return NTE_BAD_FLAGS;

    std::lock_guard<std::mutex> guard(key->lock);
    // An import still waiting for NCryptFinalizeKey has nothing stored to export.
    if (!key->finalized)
        return NTE_BAD_KEY_STATE;
    // NCRYPT_ALLOW_EXPORT_FLAG alone is not enough, because this blob is plaintext.
    if ((key->entry.exportPolicy & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG) == 0)
        return NTE_NOT_SUPPORTED;
    const SecureBytes& blob = key->entry.blob;
    *pcbResult = static_cast<DWORD>(blob.size());
    // A null output asks only for the size: the call succeeds with *pcbResult set and nothing
    // copied. A buffer that is too small still receives the needed size in *pcbResult.
    if (pbOutput == nullptr)
        return ERROR_SUCCESS;
    if (cbOutput < blob.size())
        return NTE_BUFFER_TOO_SMALL;
    std::memcpy(pbOutput, blob.data(), blob.size());
    return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbInput, DWORD cbInput,
                                  DWORD dwFlags)
{
    if (pszProperty == nullptr)
        return NTE_INVALID_PARAMETER;
    const std::shared_ptr<KeyObject> key = find<KeyObject>(hObject);
    // A provider handle is valid but has no settable property, hence NTE_NOT_SUPPORTED rather than
    // NTE_INVALID_HANDLE.
    if (!key)
        return find<ProviderObject>(hObject) ? NTE_NOT_SUPPORTED : NTE_INVALID_HANDLE;
    if (!isText(pszProperty, NCRYPT_EXPORT_POLICY_PROPERTY))
        return NTE_NOT_SUPPORTED;
    // The persist flags are accepted, but the policy goes only into the entry in memory; it
    // reaches the file when NCryptFinalizeKey writes the key.
    if (!onlyFlags(dwFlags, NCRYPT_PERSIST_ONLY_FLAG | NCRYPT_PERSIST_FLAG | NCRYPT_SILENT_FLAG))
        return NTE_BAD_FLAGS;
    if (pbInput == nullptr || cbInput != sizeof(DWORD))
        return NTE_INVALID_PARAMETER;
    // The DWORD is read as little-endian bytes, the same order in which the key file stores it.
    const DWORD policy = trevalk::platform::getLittleEndian32(pbInput);
    // Only the two export flags may be set; zero, which allows no export, is accepted.
    if (!onlyFlags(policy, NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG))
        return NTE_INVALID_PARAMETER;

    std::lock_guard<std::mutex> guard(key->lock);
    // The policy can change only before the key is written; an opened or finalized key refuses
    // with NTE_BAD_KEY_STATE.
    if (key->finalized)
        return NTE_BAD_KEY_STATE;
    key->entry.exportPolicy = policy;
    return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags)
{
    const std::shared_ptr<KeyObject> key = find<KeyObject>(hKey);
    if (!key)
        return NTE_INVALID_HANDLE;
    if (!onlyFlags(dwFlags, NCRYPT_SILENT_FLAG))
        return NTE_BAD_FLAGS;
    std::lock_guard<std::mutex> guard(key->lock);
    return finalizeLocked(*key);
}

SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags)
{
    const std::shared_ptr<KeyObject> key = find<KeyObject>(hKey);
    if (!key)
        return NTE_INVALID_HANDLE;
    if (!onlyFlags(dwFlags, NCRYPT_SILENT_FLAG))
        return NTE_BAD_FLAGS;
    SECURITY_STATUS status;
    {
        std::lock_guard<std::mutex> guard(key->lock);
        // A key still waiting for NCryptFinalizeKey has no file, so it gives NTE_BAD_KEYSET
        // without touching the directory. The remove runs under the key's lock, so it cannot
        // interleave with a finalize of the same handle.
        status = key->finalized ? key->directory.remove(key->name) : NTE_BAD_KEYSET;
    }
    // Only a successful delete frees the handle and wipes its blob; after a failure the handle
    // stays valid and must still be freed.
    if (status == ERROR_SUCCESS)
        release(hKey);
    return status;
}

SECURITY_STATUS NCryptFreeBuffer(PVOID pvInput)
{
    if (pvInput == nullptr)
        return NTE_INVALID_PARAMETER;
    std::shared_ptr<Buffer> buffer;
    {
        BufferTable& table = bufferTable();
        std::lock_guard<std::mutex> guard(table.lock);
        const auto found = table.buffers.find(pvInput);
        if (found == table.buffers.end())
            return NTE_INVALID_PARAMETER;
        // The buffer is taken out under the table's lock but destroyed when this function returns,
        // after the lock is released. A thread that got it from findBuffer keeps it alive until
        // that thread is done.
        buffer = std::move(found->second);
        table.buffers.erase(found);
    }
    return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject)
{
    // Checking the kind first keeps this call from removing a handle of any other kind, such as a
    // pipe or a file.
    if (!find<ProviderObject>(hObject) && !find<KeyObject>(hObject))
        return NTE_INVALID_HANDLE;
    const std::shared_ptr<KernelObject> object = trevalk::platform::removeHandle(asHandle(hObject));
    if (!object)
        return NTE_INVALID_HANDLE; // freed by another thread meanwhile
    object->onClose();
    return ERROR_SUCCESS;
}
