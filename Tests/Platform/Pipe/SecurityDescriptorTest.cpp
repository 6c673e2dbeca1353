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
    bool grants(uid_t uid) const { return grantsReadWrite(block->entries, block->count, uid); }
    SecurityDescriptorBlock* block;
};
} // namespace

TEST(SecurityDescriptorTest, AccountsAreCheckedAsWindowsChecksADacl)
{
    const uid_t root = 0;
    const uid_t user = 1000;
    const uid_t nobody = nobodyUid();
    struct Case
    {
        const char* sddl;
        bool root, user, nobody;
    };
    const Case cases[] = {
        // The pipe's own descriptor: guests and anonymous logons denied.
        {"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)", true, true, false},
        {"D:(A;;GA;;;WD)", true, true, true},
        {"D:(A;;GA;;;BA)", true, false, false},
        {"D:(A;;GR;;;WD)", false, false, false},           // read alone is not enough to open for writing
        {"D:(A;;GR;;;WD)(A;;GW;;;AU)", true, true, false}, // rights add up
        {"D:(A;;GA;;;WD)(D;;GA;;;AN)", true, true, true},  // a deny after the grant comes too late
        {"D:(D;;GW;;;AU)(A;;GA;;;WD)", false, false, true},
        {"D:", false, false, false},
        {"O:BAG:SYD:P(A;OICI;FA;;;SY)", true, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sddl);
        Descriptor descriptor(c.sddl);
        ASSERT_NE(nullptr, descriptor.block);
        EXPECT_EQ(c.root, descriptor.grants(root));
        EXPECT_EQ(c.user, descriptor.grants(user));
        EXPECT_EQ(c.nobody, descriptor.grants(nobody));
    }
}
