/*
 * Tests NCryptPersistentAES256Key against a key store directory set up by KeyStoreDirectory. store
 * writes one file per key name, load reads the 32-character key back, and remove deletes it. The
 * tests check the file's layout and mode, replacement, exact name matching, and the exceptions
 * raised. A missing key raises KeyNotFoundException. A provider failure raises
 * InternalErrorException, whose message names the failing call and gives the status as eight hex
 * digits.
 */
#include "NCryptPersistentAES256Key.h"

#include "KeyStoreTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

using namespace KeyStoreTest;
using trevalk::Smartcard::NCryptPersistentAES256Key;

namespace
{
// A 32-character key; a value of another length, such as "short", is refused by the import.
const std::string kKey = "356EA34E3A0E0F391BCCBBA88D1A76D8";

class NCryptPersistentAES256KeyTest : public ::testing::Test
{
protected:
    KeyStoreDirectory mKeys;
    // The name also selects the key file, keyFile("TVVANTIXSESSIONKEY").
    NCryptPersistentAES256Key mKey{L"TVVANTIXSESSIONKEY"};
};

/// The message of the InternalErrorException that action throws ("" when it
/// throws nothing or something else).
std::string internalError(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const trevalk::InternalErrorException& e)
    {
        return e.what();
    }
    catch (...)
    {
    }
    // Also reached when action throws some other exception, which the catch-all swallows.
    return "";
}
} // namespace

TEST_F(NCryptPersistentAES256KeyTest, StoresTheCipherKeyBlobByteForByte)
{
    mKey.store(kKey);

    const Bytes file = KeyStoreDirectory::readFile(mKeys.keyFile("TVVANTIXSESSIONKEY"));
    // 84 bytes: a 16-byte header, then a 68-byte blob made of the 36-byte blobHead32() and the 32
    // key characters.
    ASSERT_EQ(16u + 68u, file.size());
    EXPECT_EQ(blobHead32() + bytesOf(kKey), Bytes(file.begin() + 16, file.end()))
        << "the blob as the driver built it";
    // Header bytes 8 to 11 hold 3 as a little-endian 32-bit word.
    EXPECT_EQ(le32(3), Bytes(file.begin() + 8, file.begin() + 12)) << "exportable, also in the clear";
    struct stat info;
    ASSERT_EQ(0, ::stat(mKeys.keyFile("TVVANTIXSESSIONKEY").c_str(), &info));
    // Only the owner may read and write the file.
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ(kKey, mKey.load());
}

TEST_F(NCryptPersistentAES256KeyTest, LoadAndRemoveOfAMissingKeyRaiseKeyNotFound)
{
    for (const auto& action :
         {std::function<void()>([&] { mKey.load(); }), std::function<void()>([&] { mKey.remove(); })})
    {
        try
        {
            action();
            ADD_FAILURE() << "no exception";
        }
        catch (const NCryptPersistentAES256Key::NCryptPersistentAES256KeyException& e)
        {
            // Both calls throw through the base exception type, but the dynamic type is
            // KeyNotFoundException, and the message quotes the name.
            EXPECT_NE(nullptr, dynamic_cast<const NCryptPersistentAES256Key::KeyNotFoundException*>(&e));
            EXPECT_STREQ("could not find key with name 'TVVANTIXSESSIONKEY'", e.what());
        }
    }
}

TEST_F(NCryptPersistentAES256KeyTest, StoreReplacesAndRemoveDeletes)
{
    mKey.store(kKey);
    // The second store replaces the first value rather than failing on an existing name.
    mKey.store(std::string(32, 'F'));
    EXPECT_EQ(std::string(32, 'F'), mKey.load());

    mKey.remove();
    EXPECT_THROW(mKey.load(), NCryptPersistentAES256Key::KeyNotFoundException);
    // Removing a key that is already gone raises KeyNotFound again.
    EXPECT_THROW(mKey.remove(), NCryptPersistentAES256Key::KeyNotFoundException);
}

TEST_F(NCryptPersistentAES256KeyTest, KeysOfOtherNamesAreSkippedAndNeverTouched)
{
    // Names that differ by a suffix or by case are separate keys: the fixture's load finds
    // neither, and its store and remove leave both in place.
    const NCryptPersistentAES256Key other(L"TVVANTIXSESSIONKEY2");
    const NCryptPersistentAES256Key lower(L"tvvantixsessionkey");
    other.store(std::string(32, '2'));
    lower.store(std::string(32, 'l'));
    EXPECT_THROW(mKey.load(), NCryptPersistentAES256Key::KeyNotFoundException) << "names must match exactly";

    mKey.store(kKey);
    mKey.remove();
    EXPECT_EQ(std::string(32, '2'), other.load());
    EXPECT_EQ(std::string(32, 'l'), lower.load());
}

TEST_F(NCryptPersistentAES256KeyTest, ProviderFailuresRaiseInternalErrorsWithTheCallAndStatus)
{
    // A key file that is not well-formed: the open fails (NTE_BAD_DATA).
    ::mkdir(mKeys.path().c_str(), 0700);
    // Mode 0700 on the directory keeps the permission check from failing; the four-byte file then
    // fails at the open.
    writeFile(mKeys.keyFile("TVVANTIXSESSIONKEY"), bytesOf("TVKS"));
    EXPECT_EQ("NCryptOpenKey error: 80090005", internalError([&] { mKey.load(); }));
    EXPECT_EQ("NCryptOpenKey error: 80090005", internalError([&] { mKey.remove(); }));

    // A key that does not allow export (policy 0): NTE_NOT_SUPPORTED.
    writeFile(mKeys.keyFile("TVVANTIXSESSIONKEY"), keyFileContent(0, cipherKeyBlob(u"AES", kKey)));
    // keyFileContent with policy 0 writes a file that opens, but the export's size query fails.
    EXPECT_EQ("NCryptExportKey (getSize) error: 80090029", internalError([&] { mKey.load(); }));

    // A key the provider refuses (not an AES key size): NTE_BAD_DATA, and
    // the stored key stays.
    mKey.store(kKey);
    EXPECT_EQ("NCryptImportKey error: 80090005", internalError([&] { mKey.store("short"); }));
    // The refused import left the earlier key loadable, so a failed store does not remove the
    // stored key.
    EXPECT_EQ(kKey, mKey.load());
}

TEST_F(NCryptPersistentAES256KeyTest, AKeyDirectoryThatIsNoDirectoryFailsEveryOperation)
{
    // A plain file where the directory should be: store fails at finalize, and load and remove
    // fail at enumeration, all with 80090020.
    writeFile(mKeys.path(), bytesOf("not a directory"));
    EXPECT_EQ("NCryptFinalizeKey error: 80090020", internalError([&] { mKey.store(kKey); }));
    EXPECT_EQ("NCryptEnumKeys error: 80090020", internalError([&] { mKey.load(); }));
    EXPECT_EQ("NCryptEnumKeys error: 80090020", internalError([&] { mKey.remove(); }));
}

TEST_F(NCryptPersistentAES256KeyTest, AKeyStoreThatOthersMayWriteIsAnErrorWithItsStatus)
{
    mKey.store(kKey);
    // A world-writable directory fails each operation at its first step that reads the store, and
    // a warning goes to stderr.
    ASSERT_EQ(0, ::chmod(mKeys.path().c_str(), 0777));
    testing::internal::CaptureStderr();
    EXPECT_EQ("NCryptEnumKeys error: 80090010", internalError([&] { mKey.load(); }));
    EXPECT_EQ("NCryptEnumKeys error: 80090010", internalError([&] { mKey.remove(); }));
    EXPECT_EQ("NCryptFinalizeKey error: 80090010", internalError([&] { mKey.store(std::string(32, 'B')); }));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("writable by other accounts"));

    ASSERT_EQ(0, ::chmod(mKeys.path().c_str(), 0700));
    // With the directory restored, a world-writable key file fails load at the open instead; that
    // stderr output is captured and discarded.
    ASSERT_EQ(0, ::chmod(mKeys.keyFile("TVVANTIXSESSIONKEY").c_str(), 0666));
    testing::internal::CaptureStderr();
    EXPECT_EQ("NCryptOpenKey error: 80090010", internalError([&] { mKey.load(); }));
    testing::internal::GetCapturedStderr();
    // Once the mode is 0600 again the key loads, so the refusals did not delete it.
    ASSERT_EQ(0, ::chmod(mKeys.keyFile("TVVANTIXSESSIONKEY").c_str(), 0600));
    EXPECT_EQ(kKey, mKey.load()) << "the key itself was kept";
}
