// The security descriptors of the named-pipe stand-in: the DACL of an SDDL
// text, held in one LocalAlloc block, and its access check against the
// account of a connecting peer.
#pragma once

#include "wintypes.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace trevalk
{
namespace platform
{
namespace pipe
{

/// The accounts that an SDDL trustee stands for on this machine.
enum class Trustee : std::uint8_t
{
    Everyone,       // WD: every account
    Authenticated,  // AU, BU: every account but nobody
    Anonymous,      // AN, BG: nobody (the guest and anonymous logons)
    Administrators, // BA, SY: root
    Owner           // OW: the descriptor's owner (see DescriptorOwner)
};

/// Whose account the owner of a descriptor is: the account of the process
/// that creates the pipe with it (no owner part), or root ("O:SY", "O:BA").
enum class DescriptorOwner : std::uint8_t
{
    Creator,
    Root
};

/// The rights of an entry, as the generic rights of a pipe.
enum AccessRight : std::uint8_t
{
    kAccessRead = 1,
    kAccessWrite = 2,
    kAccessExecute = 4,
    kAccessAll = 7
};

struct AccessEntry
{
    bool allow;
    std::uint8_t rights;
    Trustee trustee;
};

/// The layout of the block that ConvertStringSecurityDescriptorToSecurityDescriptorA
/// hands out (plain data: LocalFree releases it).
struct SecurityDescriptorBlock
{
    static const std::uint32_t kMagic = 0x50445354; // "TSDP"
    std::uint32_t magic;
    DescriptorOwner owner;
    std::uint32_t count;
    AccessEntry entries[1];
};

/// Parses the SDDL text into a new LocalAlloc block; null for text that is
/// not understood (the reason is not reported).
SecurityDescriptorBlock* parseSecurityDescriptor(const std::string& sddl);

/// The block behind a descriptor pointer, or null when it did not come from
/// parseSecurityDescriptor.
const SecurityDescriptorBlock* asSecurityDescriptor(const void* descriptor);

/// The uid of the account nobody (65534 when the system has none).
uid_t nobodyUid();

/// The uid that the owner of a descriptor stands for when a process of
/// creatorUid creates a pipe with it.
uid_t ownerUid(const SecurityDescriptorBlock& descriptor, uid_t creatorUid);

/// Whether an account may open the pipe for reading and writing, as Windows
/// checks a DACL: entries in order, a matching deny entry ends the check for
/// the rights it names, granted rights add up. owner is the uid that OW
/// entries match.
bool grantsReadWrite(const AccessEntry* entries, std::uint32_t count, uid_t uid, uid_t owner);

/// Whether the descriptor lets in accounts other than root and the owner's
/// (then the pipe's sockets are opened for every account).
bool admitsOtherAccounts(const AccessEntry* entries, std::uint32_t count);

} // namespace pipe
} // namespace platform
} // namespace trevalk
