// Who may open a pipe: the DACL of an SDDL text checked against an account.
#include "../../../Platform/Source/Pipe/SecurityDescriptor.h"

#include "windows.h"

#include <gtest/gtest.h>

#include <memory>

using namespace trevalk::platform::pipe;

namespace
{
struct Descriptor
{
    explicit Descriptor(const char* sddl) : block(parseSecurityDescriptor(sddl)) {}
    ~Descriptor() { LocalFree(block); }
    /// Whether uid may open a pipe that an account of creator made with it.
    bool grants(uid_t uid, uid_t creator) const
    {
        return grantsReadWrite(block->entries, block->count, uid, ownerUid(*block, creator));
    }
    SecurityDescriptorBlock* block;
};
} // namespace

TEST(SecurityDescriptorTest, AccountsAreCheckedAsWindowsChecksADacl)
{
    const uid_t root = 0;
    const uid_t creator = 1000; // the account of the process that makes the pipe
    const uid_t other = 4711;
    const uid_t nobody = nobodyUid();
    struct Case
    {
        const char* sddl;
        bool root, creator, other, nobody;
    };
    const Case cases[] = {
        // The tray's descriptor: the local system account and the owner only.
        {"D:P(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;SY)(A;OICI;GA;;;OW)", true, true, false, false},
        // Authenticated users: every account but the guests and anonymous logons.
        {"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)", true, true, true, false},
        {"D:(A;;GA;;;WD)", true, true, true, true},
        {"D:(A;;GA;;;BA)", true, false, false, false},
        {"D:(A;;GR;;;WD)", false, false, false, false}, // read alone is not enough to open for writing
        {"D:(A;;GR;;;WD)(A;;GW;;;AU)", true, true, true, false}, // rights add up
        {"D:(A;;GA;;;WD)(D;;GA;;;AN)", true, true, true, true},  // a deny after the grant comes too late
        {"D:(D;;GW;;;AU)(A;;GA;;;WD)", false, false, false, true},
        {"D:", false, false, false, false},
        {"O:BAG:SYD:P(A;OICI;FA;;;SY)", true, false, false, false},
        {"D:(A;;GA;;;OW)", false, true, false, false},
        {"O:SYD:(A;;GA;;;OW)", true, false, false, false}, // the owner named in the text, not the creator
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sddl);
        Descriptor descriptor(c.sddl);
        ASSERT_NE(nullptr, descriptor.block);
        EXPECT_EQ(c.root, descriptor.grants(root, creator));
        EXPECT_EQ(c.creator, descriptor.grants(creator, creator));
        EXPECT_EQ(c.other, descriptor.grants(other, creator));
        EXPECT_EQ(c.nobody, descriptor.grants(nobody, creator));
    }
}

TEST(SecurityDescriptorTest, TheTraysDescriptorDeniesTheGuestAccountEvenAsItsOwner)
{
    Descriptor descriptor("D:P(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;SY)(A;OICI;GA;;;OW)");
    ASSERT_NE(nullptr, descriptor.block);
    EXPECT_FALSE(descriptor.grants(nobodyUid(), nobodyUid()));
    EXPECT_TRUE(descriptor.grants(0, nobodyUid()));
    // Root as the creator: the owner entry lets in root alone.
    EXPECT_TRUE(descriptor.grants(0, 0));
    EXPECT_FALSE(descriptor.grants(1000, 0));
}

TEST(SecurityDescriptorTest, AnOwnerIsOneAccount)
{
    // Groups cannot own the descriptor here: the text is refused.
    for (const char* sddl : {"O:AUD:(A;;GA;;;OW)", "O:WDD:(A;;GA;;;WD)", "O:OWD:(A;;GA;;;OW)"})
    {
        SCOPED_TRACE(sddl);
        EXPECT_EQ(nullptr, parseSecurityDescriptor(sddl));
    }
}
