/*
 * Turns an SDDL string into a SecurityDescriptorBlock allocated with LocalAlloc, and answers
 * access questions for Unix accounts from that block. parseSecurityDescriptor walks the owner,
 * group and single DACL parts, building one AccessEntry per ACE through parseEntry and its
 * helpers. asSecurityDescriptor recognizes a block by its magic. grantsReadWrite and
 * admitsOtherAccounts evaluate the entry list against a peer's uid and the owner that ownerUid
 * gives. The conversion function at the end wraps the parser, so that a parse failure or an
 * exception becomes ERROR_INVALID_PARAMETER.
 */
#include "SecurityDescriptor.h"

#include "sddl.h"
#include "windows.h"

#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace pipe
{

namespace
{
// Only the two-letter abbreviations in the table are known: AU and BU both mean Authenticated, AN
// and BG mean Anonymous, BA and SY mean Administrators. An unknown SID returns false and leaves
// trustee unchanged.
bool parseTrustee(const std::string& sid, Trustee& trustee)
{
    static const struct
    {
        const char* sid;
        Trustee trustee;
    } kTrustees[] = {
        {"WD", Trustee::Everyone},       {"AU", Trustee::Authenticated}, {"BU", Trustee::Authenticated},
        {"AN", Trustee::Anonymous},      {"BG", Trustee::Anonymous},     {"BA", Trustee::Administrators},
        {"SY", Trustee::Administrators}, {"OW", Trustee::Owner},
    };
    for (const auto& t : kTrustees)
        if (sid == t.sid)
        {
            trustee = t.trustee;
            return true;
        }
    return false;
}

// The text is read two characters at a time, and every pair must be a known code; empty or
// odd-length text is rejected. Generic and file codes set the same bits, so "GRFW" gives
// kAccessRead | kAccessWrite.
bool parseRights(const std::string& text, std::uint8_t& rights)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    static const struct
    {
        const char* code;
        std::uint8_t rights;
    } kRights[] = {
        {"GA", kAccessAll}, {"GR", kAccessRead}, {"GW", kAccessWrite}, {"GX", kAccessExecute},
        {"FA", kAccessAll}, {"FR", kAccessRead}, {"FW", kAccessWrite}, {"FX", kAccessExecute},
    };
    rights = 0;
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        const std::string code = text.substr(i, 2);
        bool known = false;
        for (const auto& r : kRights)
            if (code == r.code)
            {
                rights |= r.rights;
                known = true;
            }
        if (!known)
            return false;
    }
    return true;
}

// Flags are checked but not kept. Empty text is valid and means no flags.
bool parseEntryFlags(const std::string& text)
{
    static const char* const kFlags[] = {"OI", "CI", "NP", "IO", "ID", "SA", "FA"};
    if (text.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        const std::string flag = text.substr(i, 2);
        bool known = false;
        for (const char* f : kFlags)
            known = known || flag == f;
        if (!known)
            return false;
    }
    return true;
}

// "(type;flags;rights;objectGuid;inheritGuid;sid)"
bool parseEntry(const std::string& text, AccessEntry& entry)
{
    // The text is split at every ';', keeping empty fields, so "A;;GA;;;WD" gives six fields. Any
    // other count is rejected, and so is an object or inherit GUID.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t end = text.find(';', start);
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (fields.size() != 6 || !fields[3].empty() || !fields[4].empty())
        return false;
    if (fields[0] != "A" && fields[0] != "D")
        return false;
    entry.allow = fields[0] == "A";
    return parseEntryFlags(fields[1]) && parseRights(fields[2], entry.rights) &&
           parseTrustee(fields[5], entry.trustee);
}

// The flag is matched at position at, and its length is given back so that the caller can step
// past it.
bool isDaclFlag(const std::string& text, std::size_t at, std::size_t& length)
{
    static const char* const kFlags[] = {"AI", "AR", "P"};
    for (const char* f : kFlags)
        if (text.compare(at, std::strlen(f), f) == 0)
        {
            length = std::strlen(f);
            return true;
        }
    return false;
}

// Authenticated matches every uid except nobody's, and Anonymous matches only nobody's. Owner is
// compared with the uid that ownerUid derived.
bool matches(Trustee trustee, uid_t uid, uid_t owner)
{
    switch (trustee)
    {
    case Trustee::Everyone:
        return true;
    case Trustee::Authenticated:
        return uid != nobodyUid();
    case Trustee::Anonymous:
        return uid == nobodyUid();
    case Trustee::Administrators:
        return uid == 0;
    case Trustee::Owner:
        return uid == owner;
    }
    return false;
}
} // namespace

SecurityDescriptorBlock* parseSecurityDescriptor(const std::string& sddl)
{
    std::vector<AccessEntry> entries;
    DescriptorOwner owner = DescriptorOwner::Creator;
    std::size_t at = 0;
    bool haveDacl = false;
    while (at < sddl.size())
    {
        // Each part starts with a letter and a colon. After a DACL's last ')' the loop expects
        // another such part.
        if (sddl.size() - at < 2 || sddl[at + 1] != ':')
            return nullptr;
        const char part = sddl[at];
        at += 2;
        if (part == 'O' || part == 'G')
        {
            // The group is not used for the access check. The owner is one
            // account, the one that OW entries name: only root's trustees
            // stand for one account here.
            Trustee trustee;
            // Only two characters are taken, so a SID written in full, such as "S-1-…", fails
            // here.
            if (!parseTrustee(sddl.substr(at, 2), trustee))
                return nullptr;
            if (part == 'O')
            {
                if (trustee != Trustee::Administrators)
                    return nullptr;
                owner = DescriptorOwner::Root;
            }
            at += 2;
            continue;
        }
        // A second D part, or any other letter such as S, makes the whole string invalid.
        if (part != 'D' || haveDacl)
            return nullptr;
        haveDacl = true;
        std::size_t flagLength = 0;
        // Flags run together, so "PAI" is consumed as "P" and then "AI".
        while (at < sddl.size() && isDaclFlag(sddl, at, flagLength))
            at += flagLength;
        while (at < sddl.size() && sddl[at] == '(')
        {
            const std::size_t close = sddl.find(')', at);
            if (close == std::string::npos)
                return nullptr;
            AccessEntry entry{};
            if (!parseEntry(sddl.substr(at + 1, close - at - 1), entry))
                return nullptr;
            entries.push_back(entry);
            at = close + 1;
        }
    }
    // A string without a DACL is rejected. A DACL with no entries is kept, with count 0.
    if (!haveDacl)
        return nullptr;

    // Room for at least one entry is always allocated. With three entries the size is the entries
    // offset plus 3 * sizeof(AccessEntry).
    const std::size_t size = offsetof(SecurityDescriptorBlock, entries) +
                             sizeof(AccessEntry) * (entries.empty() ? 1 : entries.size());
    auto* block = static_cast<SecurityDescriptorBlock*>(LocalAlloc(LPTR, size));
    if (block == nullptr)
        return nullptr;
    block->magic = SecurityDescriptorBlock::kMagic;
    block->owner = owner;
    block->count = static_cast<std::uint32_t>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        block->entries[i] = entries[i];
    return block;
}

const SecurityDescriptorBlock* asSecurityDescriptor(const void* descriptor)
{
    const auto* block = static_cast<const SecurityDescriptorBlock*>(descriptor);
    if (block == nullptr || block->magic != SecurityDescriptorBlock::kMagic)
        return nullptr;
    return block;
}

// The account is looked up once, thread-safely as a function-local static. If there is no passwd
// record, 65534 is used.
uid_t nobodyUid()
{
    static const uid_t uid = []
    {
        passwd record{};
        passwd* found = nullptr;
        char buffer[1024];
        if (::getpwnam_r("nobody", &record, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            return found->pw_uid;
        return static_cast<uid_t>(65534);
    }();
    return uid;
}

// O:BA and O:SY make root the owner; without an O part the creator's account is the owner.
uid_t ownerUid(const SecurityDescriptorBlock& descriptor, uid_t creatorUid)
{
    return descriptor.owner == DescriptorOwner::Root ? 0 : creatorUid;
}

// Entries are checked in order, and the loop stops once read and write are both granted. A
// matching deny that covers a wanted bit not yet granted refuses. So (D;;GW;;;WD)(A;;GA;;;WD)
// refuses, while the reverse order grants, because the loop ends before reaching the deny.
bool grantsReadWrite(const AccessEntry* entries, std::uint32_t count, uid_t uid, uid_t owner)
{
    const std::uint8_t wanted = kAccessRead | kAccessWrite;
    std::uint8_t granted = 0;
    for (std::uint32_t i = 0; i < count && (granted & wanted) != wanted; ++i)
    {
        const AccessEntry& entry = entries[i];
        if (!matches(entry.trustee, uid, owner))
            continue;
        if (!entry.allow && (entry.rights & wanted & ~granted) != 0)
            return false;
        if (entry.allow)
            granted |= entry.rights;
    }
    return (granted & wanted) == wanted;
}

// An allow entry for Everyone, Authenticated or Anonymous counts here, whatever its rights; deny
// entries are ignored. PipeInstance::create uses this result to choose mode 0666 over 0600.
bool admitsOtherAccounts(const AccessEntry* entries, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i)
        if (entries[i].allow && entries[i].trustee != Trustee::Administrators &&
            entries[i].trustee != Trustee::Owner)
            return true;
    return false;
}

} // namespace pipe
} // namespace platform
} // namespace trevalk

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize)
{
    using namespace trevalk::platform::pipe;
    // Only SDDL revision 1 is accepted.
    if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr ||
        StringSDRevision != SDDL_REVISION_1)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SecurityDescriptorBlock* block = nullptr;
    try
    {
        block = parseSecurityDescriptor(StringSecurityDescriptor);
    }
    catch (...)
    {
        // No C++ exception leaves a call of this C interface.
    }
    if (block == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *SecurityDescriptor = block;
    // The size is computed the same way as the allocation, including room for one entry when the
    // DACL is empty.
    if (SecurityDescriptorSize != nullptr)
        *SecurityDescriptorSize = static_cast<ULONG>(offsetof(SecurityDescriptorBlock, entries) +
                                                     sizeof(AccessEntry) * (block->count ? block->count : 1));
    return TRUE;
}
