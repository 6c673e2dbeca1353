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
    Everyone,      // WD: every account
    Authenticated, // AU, BU: every account but nobody
    Anonymous,     // AN, BG: nobody (the guest and anonymous logons)
    Administrators // BA, SY: root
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

/// Whether an account may open the pipe for reading and writing, as Windows
/// checks a DACL: entries in order, a matching deny entry ends the check for
/// the rights it names, granted rights add up.
bool grantsReadWrite(const AccessEntry* entries, std::uint32_t count, uid_t uid);

/// Whether the descriptor lets in accounts other than root and the server's
/// own (then the pipe's folder and sockets are opened for every account).
bool admitsOtherAccounts(const AccessEntry* entries, std::uint32_t count);

} // namespace pipe
} // namespace platform
} // namespace trevalk
