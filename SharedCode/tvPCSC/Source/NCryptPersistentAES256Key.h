// The link key, kept under a name in the key storage provider so that it
// survives restarts of the driver.
#pragma once

#include <trevalk/Exception.h>

#include <string>

namespace trevalk
{
namespace Smartcard
{

/// One named AES key in the "Microsoft Software Key Storage Provider". The
/// object holds nothing but the name: every operation opens the provider
/// and frees it (and every handle and buffer it got) before it returns,
/// also when it throws. Nothing is logged. No lock is taken: operations may
/// run on several threads at once, each with its own provider handle.
///
/// Failures other than a missing key raise trevalk::InternalErrorException
/// with the failing call and its status in upper-case hexadecimal
/// ("NCryptOpenKey error: 80090016").
class NCryptPersistentAES256Key
{
public:
    /// The root of this class's own errors; never thrown itself.
    TREVALK_DECLARE_EXCEPTION(NCryptPersistentAES256KeyException, trevalk::Exception);
    /// No key of the name is stored: "could not find key with name '" name "'".
    TREVALK_DECLARE_EXCEPTION(KeyNotFoundException, NCryptPersistentAES256KeyException);

    explicit NCryptPersistentAES256Key(std::wstring keyName);

    /// The stored key bytes. KeyNotFoundException when none is stored;
    /// InternalErrorException when the provider fails or hands out a blob
    /// shorter than its headers declare. The caller wipes the result.
    std::string load() const;

    /// Creates the key or replaces the stored one with these bytes, exportable
    /// in the clear so that load can read it again. A failed import leaves
    /// the previous key; a failure after it may leave the new key without
    /// its export policy or not finalized.
    void store(const std::string& keyBytes) const;

    /// Deletes the stored key. KeyNotFoundException when none is stored; a
    /// failed delete leaves the key in place.
    void remove() const;

private:
    const std::wstring mKeyName;
};

} // namespace Smartcard
} // namespace trevalk
