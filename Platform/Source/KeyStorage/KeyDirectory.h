// The key directory behind the key storage provider: one file per key name.
//
// A key named N is the file "<N encoded>.key": letters, digits, '_' and '-'
// stand for themselves, every other UTF-16 code unit is "%" and its four
// upper-case hexadecimal digits, so no name reaches outside the directory and
// every file name decodes to one name. A key file holds, integers 32-bit
// little-endian:
//
//   0   4   magic "TVKS"
//   4   4   format version 1
//   8   4   export policy (NCRYPT_ALLOW_* flags)
//   12  4   m, the byte count of the blob that follows
//   16  m   the key as NCRYPT_CIPHER_KEY_BLOB, as it was imported
#pragma once

#include "SecureBytes.h"
#include "ncrypt.h"

#include <string>
#include <vector>

namespace trevalk
{
namespace platform
{

/// Stateless: every operation works on the files at the moment it is called,
/// so several handles, threads and processes may use one directory.
class KeyDirectory
{
public:
    /// One stored key: its export policy and its NCRYPT_CIPHER_KEY_BLOB.
    struct Entry
    {
        DWORD exportPolicy = 0;
        SecureBytes blob;
    };

    /// $TREVALK_KEYSTORE_DIR when it is set and not empty, else
    /// /var/lib/trevalk/keys.
    static std::string configuredPath();

    explicit KeyDirectory(std::string path);

    const std::string& path() const { return mPath; }

    /// Whether a key can have this name: not empty, no zero, and its file
    /// name within the file system's limit.
    static bool isValidName(const std::u16string& name);

    /// The names of the stored keys, sorted. A missing directory holds none;
    /// files that are not key files (temporary files, other names) are left
    /// out. NTE_PERM or NTE_FAIL when the directory cannot be read; NTE_PERM
    /// when it is not owned by the process's account or is writable by
    /// another (group or others), which is also written to the standard
    /// error stream. Every operation below refuses such a folder the same way.
    SECURITY_STATUS names(std::vector<std::u16string>& names) const;

    /// Reads the key: NTE_BAD_KEYSET when none of that name is stored,
    /// NTE_BAD_DATA when its file is not a well-formed key file (truncated,
    /// too long, wrong fields, a blob that CipherKeyBlob::parse refuses, not
    /// a regular file, a symbolic link), NTE_PERM
    /// or NTE_FAIL when it cannot be read. NTE_PERM too, with a line on the
    /// standard error stream, for a key file of another account or one that
    /// another account may write.
    SECURITY_STATUS read(const std::u16string& name, Entry& entry) const;

    /// Stores the key: creates the directory if it is missing (mode 0700, its
    /// missing parents 0755), writes a temporary file of mode 0600 in it,
    /// syncs it and renames it to the key file, then syncs the directory. With
    /// replace false a stored key of that name gives NTE_EXISTS. On failure
    /// the key file is as before and no temporary file is left.
    SECURITY_STATUS write(const std::u16string& name, const Entry& entry, bool replace) const;

    /// Deletes the key file: NTE_BAD_KEYSET when there is none.
    SECURITY_STATUS remove(const std::u16string& name) const;

private:
    std::string mPath;

    std::string filePath(const std::u16string& name) const;
    /// ERROR_SUCCESS for an existing key folder that is trusted (owned by the
    /// process's account, writable by no other); NTE_PERM, with a line on the
    /// standard error stream, for one that is not; NTE_BAD_KEYSET when it is
    /// missing, NTE_FAIL when it is no folder.
    SECURITY_STATUS checkDirectory() const;
    SECURITY_STATUS ensureDirectory() const;
};

} // namespace platform
} // namespace trevalk
