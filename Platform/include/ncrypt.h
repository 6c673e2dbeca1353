// CNG key storage: the software key storage provider's named, persisted keys.
//
// Keys live in the key directory ($TREVALK_KEYSTORE_DIR, default
// /var/lib/trevalk/keys), one file per key name. Every call returns
// ERROR_SUCCESS (0) or one of the NTE_* codes of winerror.h; none sets the
// last-error code. Handles are opaque numbers that are never reused: a freed
// or made-up handle gives NTE_INVALID_HANDLE. Handles may be used from any
// thread; each call on a key handle is atomic with respect to the others.
#pragma once

#include "winerror.h"
#include "wintypes.h"

typedef LONG SECURITY_STATUS;
typedef ULONG_PTR NCRYPT_HANDLE;
typedef ULONG_PTR NCRYPT_PROV_HANDLE;
typedef ULONG_PTR NCRYPT_KEY_HANDLE;

/// The one provider there is; NULL names it too.
#define MS_KEY_STORAGE_PROVIDER u"Microsoft Software Key Storage Provider"

/// Blob type: a symmetric key in the clear (NCRYPT_KEY_BLOB_HEADER, the
/// algorithm name, then a key data blob).
#define NCRYPT_CIPHER_KEY_BLOB u"CipherKeyBlob"
#define NCRYPT_AES_ALGORITHM u"AES"

/// Key property: a DWORD of NCRYPT_ALLOW_* flags; settable before
/// NCryptFinalizeKey only; 0 (not exportable) when it is never set.
#define NCRYPT_EXPORT_POLICY_PROPERTY u"Export Policy"
#define NCRYPT_ALLOW_EXPORT_FLAG 0x00000001u
#define NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG 0x00000002u

#define NCRYPT_SILENT_FLAG 0x00000040u
#define NCRYPT_OVERWRITE_KEY_FLAG 0x00000080u
#define NCRYPT_DO_NOT_FINALIZE_FLAG 0x00000400u
#define NCRYPT_PERSIST_ONLY_FLAG 0x40000000u
#define NCRYPT_PERSIST_FLAG 0x80000000u

#define NCRYPTBUFFER_VERSION 0
#define NCRYPTBUFFER_PKCS_KEY_NAME 45

#define NCRYPT_CIPHER_KEY_BLOB_MAGIC 0x52485043u // "CPHR"
#define BCRYPT_KEY_DATA_BLOB_MAGIC 0x4D42444Bu   // "KDBM"
#define BCRYPT_KEY_DATA_BLOB_VERSION1 0x1u

/// The head of an NCRYPT_CIPHER_KEY_BLOB: cbSize is 16; cbAlgName bytes of
/// the algorithm name (UTF-16LE with its terminating zero) and cbKeyData
/// bytes of key data (a key data blob) follow it.
struct NCRYPT_KEY_BLOB_HEADER
{
    ULONG cbSize;
    ULONG dwMagic;
    ULONG cbAlgName;
    ULONG cbKeyData;
};

/// The head of a key data blob; cbKeyData key bytes follow it.
struct BCRYPT_KEY_DATA_BLOB_HEADER
{
    ULONG dwMagic;
    ULONG dwVersion;
    ULONG cbKeyData;
};

struct NCryptBuffer
{
    ULONG cbBuffer;
    ULONG BufferType;
    PVOID pvBuffer;
};
typedef NCryptBuffer* PNCryptBuffer;

struct NCryptBufferDesc
{
    ULONG ulVersion;
    ULONG cBuffers;
    PNCryptBuffer pBuffers;
};

/// One entry of NCryptEnumKeys, freed with NCryptFreeBuffer.
struct NCryptKeyName
{
    LPWSTR pszName;
    LPWSTR pszAlgid;
    DWORD dwLegacyKeySpec;
    DWORD dwFlags;
};

/// pszProviderName: MS_KEY_STORAGE_PROVIDER or NULL (NTE_BAD_PROVIDER for any
/// other); dwFlags 0. The key directory is read from the environment here and
/// serves every key handle that comes from this provider handle.
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName,
                                          DWORD dwFlags);

/// One stored key per call, in name order, from a list taken at the first
/// call (*ppEnumState NULL); NTE_NO_MORE_ITEMS after the last. Free every
/// *ppKeyName and, at the end, *ppEnumState with NCryptFreeBuffer.
/// pszScope must be NULL (NTE_NOT_SUPPORTED).
SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                               PVOID* ppEnumState, DWORD dwFlags);

/// Opens a stored key and reads it: NTE_BAD_KEYSET when none of that name is
/// stored, NTE_BAD_DATA when its file is truncated or malformed.
/// dwLegacyKeySpec 0.
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags);

/// Imports an NCRYPT_CIPHER_KEY_BLOB of an AES key (16, 24 or 32 bytes;
/// NTE_BAD_DATA for a blob whose lengths do not add up, NTE_NOT_SUPPORTED
/// for another algorithm). pParameterList names the key (one buffer of
/// NCRYPTBUFFER_PKCS_KEY_NAME, UTF-16 with its terminating zero). Without
/// NCRYPT_DO_NOT_FINALIZE_FLAG the key is finalized at once. Without
/// NCRYPT_OVERWRITE_KEY_FLAG a stored key of the same name gives NTE_EXISTS.
/// hImportKey 0.
SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey,
                                LPCWSTR pszBlobType, NCryptBufferDesc* pParameterList,
                                NCRYPT_KEY_HANDLE* phKey, PBYTE pbData, DWORD cbData, DWORD dwFlags);

/// Exports a finalized key as NCRYPT_CIPHER_KEY_BLOB, which its export policy
/// must allow (NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG, else NTE_NOT_SUPPORTED).
/// pbOutput NULL: *pcbResult is the size. A buffer that is too small gives
/// NTE_BUFFER_TOO_SMALL with the size in *pcbResult. hExportKey 0.
SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                NCryptBufferDesc* pParameterList, PBYTE pbOutput, DWORD cbOutput,
                                DWORD* pcbResult, DWORD dwFlags);

/// NCRYPT_EXPORT_POLICY_PROPERTY (4 bytes) on a key that is not finalized
/// yet (NTE_BAD_KEY_STATE after); the value is stored with the key.
SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbInput, DWORD cbInput,
                                  DWORD dwFlags);

/// Stores an imported key: its file is written to a temporary file, synced
/// and renamed, so a reader sees the old key or the new one, never a part.
SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);

/// Deletes the stored key of the handle's name and, on success, frees the
/// handle. NTE_BAD_KEYSET when no key of that name is stored.
SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);

/// Frees a buffer that NCryptEnumKeys handed out (NTE_INVALID_PARAMETER for
/// any other pointer).
SECURITY_STATUS NCryptFreeBuffer(PVOID pvInput);

/// Frees a provider or key handle; a key's bytes are wiped from memory.
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject);
