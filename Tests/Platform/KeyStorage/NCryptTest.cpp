/*
 * Tests an implementation of the Windows NCrypt key-storage calls on a POSIX system, which keeps
 * each named AES cipher-key blob as one file in a key directory. The fixture opens the provider
 * before each test and frees it afterwards. Its helpers store keys in two steps (import
 * unfinalized, set the export policy, finalize), read them back through open and export, and list
 * them through NCryptEnumKeys while freeing every returned buffer. Each test checks the store from
 * both sides: through the API (statuses, key states, listing order, export sizes) and directly on
 * disk (file names, permission bits, file bytes, leftover files). The cases cover malformed files,
 * refused folder and file permissions, and concurrent replacement.
 */
#include "KeyStoreTestSupport.h"

#include "ncrypt.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace KeyStoreTest;

namespace
{
// Thirty-two characters that the blob builder turns into a 32-byte AES key: the exported blob is
// 32 + 36 = 68 bytes, as the export-size checks show.
const std::string kKey32 = "00112233445566778899AABBCCDDEEFF";

// Returns a copy with one byte replaced; at() throws std::out_of_range for an offset past the end.
Bytes withByte(Bytes bytes, std::size_t at, std::uint8_t value)
{
    bytes.at(at) = value;
    return bytes;
}

/// The bytes with the 32-bit little-endian field at offset replaced.
Bytes withField(Bytes bytes, std::size_t at, std::uint32_t value)
{
    // The caller keeps at + 4 within the bytes, because the copy itself does not check bounds. For
    // example, withField(good, 12, 0x45) writes 45 00 00 00 into bytes 12 to 15.
    const Bytes field = le32(value);
    std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

// Sorted entry names without . and ..; a directory that cannot be opened gives an empty set, so an
// empty result does not tell a missing directory from an empty one.
std::set<std::string> directoryEntries(const std::string& path)
{
    std::set<std::string> names;
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr)
        return names;
    while (const dirent* item = ::readdir(directory))
    {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.insert(item->d_name);
    }
    ::closedir(directory);
    return names;
}

// Permission bits including the set-id and sticky bits, or 0 when stat fails; stat follows
// symbolic links.
mode_t modeOf(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Each test gets a fresh provider handle, opened in SetUp and freed in TearDown, plus mKeys for
// looking at the key directory on disk.
class NCryptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here stops gtest from running the test body.
        ASSERT_EQ(ERROR_SUCCESS, NCryptOpenStorageProvider(&mProvider, MS_KEY_STORAGE_PROVIDER, 0));
    }
    void TearDown() override { EXPECT_EQ(ERROR_SUCCESS, NCryptFreeObject(mProvider)); }

    /// Imports a key as the driver does: not finalized, overwriting, then the
    /// export policy, then finalized.
    SECURITY_STATUS store(const std::u16string& name, Bytes blob,
                          DWORD importFlags = NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_DO_NOT_FINALIZE_FLAG,
                          DWORD policy = NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG)
    {
        // Returns the status of the first step that fails. With the default flags the key stays
        // open for properties after the import. The export policy is then set persist-only and the
        // key finalized; the key reaches the disk only at the finalize, since
        // ImportRefusesBlobsThatDoNotAddUp finds no file before it.
        NCRYPT_KEY_HANDLE key = 0;
        const SECURITY_STATUS imported = import(name, blob, importFlags, &key);
        if (imported != ERROR_SUCCESS)
            return imported;
        SECURITY_STATUS status = ERROR_SUCCESS;
        // Without NCRYPT_DO_NOT_FINALIZE_FLAG the import has already finalized the key. A property
        // set would then fail with NTE_BAD_KEY_STATE, so the step is skipped and the key keeps its
        // default, non-exportable policy.
        if ((importFlags & NCRYPT_DO_NOT_FINALIZE_FLAG) != 0)
        {
            status = NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&policy),
                                       sizeof policy, NCRYPT_PERSIST_ONLY_FLAG);
            if (status == ERROR_SUCCESS)
                status = NCryptFinalizeKey(key, 0);
        }
        // Every path after a successful import frees the handle, including a failed property or
        // finalize step.
        EXPECT_EQ(ERROR_SUCCESS, NCryptFreeObject(key));
        return status;
    }

    // The blob is taken by non-const reference because NCryptImportKey takes a non-const data
    // pointer.
    SECURITY_STATUS import(const std::u16string& name, Bytes& blob, DWORD flags, NCRYPT_KEY_HANDLE* key)
    {
        // The name must carry its terminator, because an unterminated name is refused with
        // NTE_INVALID_PARAMETER. cbBuffer counts bytes: for u"K" the buffer holds two UTF-16
        // units, so it is 4.
        std::u16string nameBuffer = name + u'\0';
        NCryptBuffer buffer{static_cast<ULONG>(2 * nameBuffer.size()), NCRYPTBUFFER_PKCS_KEY_NAME,
                            &nameBuffer[0]};
        NCryptBufferDesc parameters{NCRYPTBUFFER_VERSION, 1, &buffer};
        // The store is chosen from the key-name buffer; without one, the import is refused with
        // NTE_NOT_SUPPORTED.
        return NCryptImportKey(mProvider, 0, NCRYPT_CIPHER_KEY_BLOB, &parameters, key, blob.data(),
                               static_cast<DWORD>(blob.size()), flags);
    }

    /// The exported blob of a stored key; empty when a step fails.
    Bytes exported(const std::u16string& name)
    {
        NCRYPT_KEY_HANDLE key = 0;
        if (NCryptOpenKey(mProvider, &key, name.c_str(), 0, 0) != ERROR_SUCCESS)
            return {};
        DWORD size = 0;
        Bytes blob;
        // Uses the usual two calls: one without an output buffer to get the size, then one that
        // fills a buffer of that size. Any failing step leaves the result empty, which the tests
        // read as "no key found".
        if (NCryptExportKey(key, 0, NCRYPT_CIPHER_KEY_BLOB, nullptr, nullptr, 0, &size, 0) == ERROR_SUCCESS)
        {
            blob.resize(size);
            if (NCryptExportKey(key, 0, NCRYPT_CIPHER_KEY_BLOB, nullptr, blob.data(), size, &size, 0) !=
                ERROR_SUCCESS)
                blob.clear();
        }
        NCryptFreeObject(key);
        return blob;
    }

    // Only the status is kept; the handle is freed only when the open succeeded, since a failed
    // open hands back nothing to free.
    SECURITY_STATUS openStatus(const std::u16string& name)
    {
        NCRYPT_KEY_HANDLE key = 0;
        const SECURITY_STATUS status = NCryptOpenKey(mProvider, &key, name.c_str(), 0, 0);
        if (status == ERROR_SUCCESS)
            NCryptFreeObject(key);
        return status;
    }

    /// Every name that NCryptEnumKeys lists, with its algorithm, freeing
    /// every buffer; the last status in *end.
    std::vector<std::pair<std::u16string, std::u16string>> enumerate(SECURITY_STATUS* end = nullptr)
    {
        std::vector<std::pair<std::u16string, std::u16string>> names;
        // The provider allocates the listing state on the first call, and it must be freed with
        // NCryptFreeBuffer after the loop. Each name comes back in its own buffer, which is copied
        // into the vector before that buffer is freed.
        PVOID state = nullptr;
        NCryptKeyName* name = nullptr;
        SECURITY_STATUS status;
        // Stops at the first status other than ERROR_SUCCESS. A complete listing ends with
        // NTE_NO_MORE_ITEMS, while a refused or unusable folder ends with NTE_PERM or NTE_FAIL, as
        // later tests check.
        while ((status = NCryptEnumKeys(mProvider, nullptr, &name, &state, 0)) == ERROR_SUCCESS)
        {
            names.emplace_back(name->pszName, name->pszAlgid);
            EXPECT_EQ(ERROR_SUCCESS, NCryptFreeBuffer(name));
        }
        if (state != nullptr)
        {
            EXPECT_EQ(ERROR_SUCCESS, NCryptFreeBuffer(state));
        }
        if (end)
            *end = status;
        return names;
    }

    // Built with the fixture, before SetUp runs; the tests take the key directory's path and each
    // key file's path from it.
    KeyStoreDirectory mKeys;
    NCRYPT_PROV_HANDLE mProvider = 0;
};
} // namespace

TEST_F(NCryptTest, StoredKeyIsListedOpenedExportedAndDeleted)
{
    // The blob is the 36-byte head followed by the 32 key bytes.
    const Bytes blob = cipherKeyBlob(u"AES", kKey32);
    ASSERT_EQ(blobHead32() + bytesOf(kKey32), blob) << "the test's own blob builder";
    ASSERT_EQ(ERROR_SUCCESS, store(u"TVVANTIXSESSIONKEY", blob));

    SECURITY_STATUS end = ERROR_SUCCESS;
    const auto names = enumerate(&end);
    // One stored key gives one listed name with its algorithm, and then the end status.
    EXPECT_EQ(NTE_NO_MORE_ITEMS, end);
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(u"TVVANTIXSESSIONKEY", names[0].first);
    EXPECT_EQ(u"AES", names[0].second);

    EXPECT_EQ(blob, exported(u"TVVANTIXSESSIONKEY"));

    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(ERROR_SUCCESS, NCryptOpenKey(mProvider, &key, u"TVVANTIXSESSIONKEY", 0, 0));
    // NCryptDeleteKey also releases the handle it is given, so the free that follows is refused.
    ASSERT_EQ(ERROR_SUCCESS, NCryptDeleteKey(key, 0));
    EXPECT_EQ(NTE_INVALID_HANDLE, NCryptFreeObject(key)) << "a deleted key's handle is freed";
    // The deleted key is gone from both open and the listing.
    EXPECT_EQ(NTE_BAD_KEYSET, openStatus(u"TVVANTIXSESSIONKEY"));
    EXPECT_TRUE(enumerate().empty());
}

TEST_F(NCryptTest, KeyFileAndDirectoryAreOwnerOnlyAndHoldTheImportedBlob)
{
    const Bytes blob = cipherKeyBlob(u"AES", kKey32);
    ASSERT_EQ(ERROR_SUCCESS, store(u"TVVANTIXSESSIONKEY", blob));

    // The first store creates the directory owner-only; it does not exist before then, as
    // EnumerationOfAMissingDirectoryEndsAtOnce shows.
    EXPECT_EQ(0700u, modeOf(mKeys.path()));
    EXPECT_EQ(0600u, modeOf(mKeys.keyFile("TVVANTIXSESSIONKEY")));
    // The file is the 16-byte header that keyFileContent builds, followed by the blob exactly as
    // it was imported.
    EXPECT_EQ(keyFileContent(3, blob), KeyStoreDirectory::readFile(mKeys.keyFile("TVVANTIXSESSIONKEY")));
    // Only the key's name plus .key is left behind.
    EXPECT_EQ(std::set<std::string>{"TVVANTIXSESSIONKEY.key"}, directoryEntries(mKeys.path()));
}

TEST_F(NCryptTest, ReplacingAKeyRenamesANewFileOverTheOldOne)
{
    ASSERT_EQ(ERROR_SUCCESS, store(u"K", cipherKeyBlob(u"AES", kKey32)));
    // The old file stays open across the replacement so its bytes can be read after the new key is
    // in place.
    const int old = ::open(mKeys.keyFile("K").c_str(), O_RDONLY);
    ASSERT_GE(old, 0);

    const std::string second(32, 'Z');
    ASSERT_EQ(ERROR_SUCCESS, store(u"K", cipherKeyBlob(u"AES", second)));
    EXPECT_EQ(cipherKeyBlob(u"AES", second), exported(u"K"));

    // The old file was never written into: a reader that had it open still
    // sees the whole old key.
    Bytes content(200);
    // 200 bytes is more than the 84-byte file (16-byte header plus 68-byte blob), so one pread
    // gets all of it. A failed pread becomes an empty buffer, which fails the comparison.
    const ssize_t got = ::pread(old, content.data(), content.size(), 0);
    ::close(old);
    content.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    EXPECT_EQ(keyFileContent(3, cipherKeyBlob(u"AES", kKey32)), content);
    EXPECT_EQ(std::set<std::string>{"K.key"}, directoryEntries(mKeys.path())) << "no temporary file is left";
}

TEST_F(NCryptTest, ImportWithoutOverwriteKeepsTheStoredKey)
{
    ASSERT_EQ(ERROR_SUCCESS, store(u"K", cipherKeyBlob(u"AES", kKey32)));
    // Without NCRYPT_OVERWRITE_KEY_FLAG an existing name gives NTE_EXISTS, both in the two-step
    // store and when the import finalizes at once.
    EXPECT_EQ(NTE_EXISTS,
              store(u"K", cipherKeyBlob(u"AES", std::string(32, 'Z')), NCRYPT_DO_NOT_FINALIZE_FLAG));
    EXPECT_EQ(NTE_EXISTS, store(u"K", cipherKeyBlob(u"AES", std::string(32, 'Z')), 0));
    // Neither refused store changed the stored key or left a file behind.
    EXPECT_EQ(cipherKeyBlob(u"AES", kKey32), exported(u"K"));
    EXPECT_EQ(std::set<std::string>{"K.key"}, directoryEntries(mKeys.path()));

    // Imported and finalized at once, a key keeps the default policy: it
    // cannot be exported.
    EXPECT_EQ(ERROR_SUCCESS, store(u"New", cipherKeyBlob(u"AES", kKey32), 0));
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(ERROR_SUCCESS, NCryptOpenKey(mProvider, &key, u"New", 0, 0));
    DWORD size = 0;
    // The key is finalized and its policy forbids export, so the refusal is NTE_NOT_SUPPORTED
    // rather than NTE_BAD_KEY_STATE.
    EXPECT_EQ(NTE_NOT_SUPPORTED,
              NCryptExportKey(key, 0, NCRYPT_CIPHER_KEY_BLOB, nullptr, nullptr, 0, &size, 0));
    EXPECT_EQ(ERROR_SUCCESS, NCryptFreeObject(key));
}

TEST_F(NCryptTest, KeysOfOtherNamesAreListedInOrderAndLeftAlone)
{
    // Holds a slash, dots, a percent sign, a space and a non-ASCII letter, none of which can stand
    // as they are in a file name.
    const std::u16string odd = u"a/../b.c%d \u00e9";
    for (const std::u16string& name : {std::u16string(u"b"), std::u16string(u"B"), odd, std::u16string(u"a")})
        ASSERT_EQ(ERROR_SUCCESS, store(name, cipherKeyBlob(u"AES", kKey32)));
    // Files that are no key of the store: not listed.
    writeFile(mKeys.path() + "/README", bytesOf("text"));
    // Does not end in .key, so it is not listed.
    writeFile(mKeys.path() + "/.K.key.Ab12Cd", keyFileContent(3, cipherKeyBlob(u"AES", kKey32)));
    // Lowercase hex digits, whereas the store's own escaping writes uppercase (%00E9 below), so
    // this spelling names no key.
    writeFile(mKeys.path() + "/a%00e9.key", keyFileContent(3, cipherKeyBlob(u"AES", kKey32)));
    // Escapes a letter that the store writes as itself, so this spelling names no key either.
    writeFile(mKeys.path() + "/%0061.key", keyFileContent(3, cipherKeyBlob(u"AES", kKey32)));
    ::mkdir((mKeys.path() + "/D.key").c_str(), 0700);

    // The D.key directory made just above is skipped as well.
    std::vector<std::u16string> names;
    for (const auto& entry : enumerate())
        names.push_back(entry.first);
    // Names come back in UTF-16 code-unit order. B (0x42) comes before a (0x61), a before the
    // longer odd name that starts with a, and b (0x62) is last; std::sort on the u16strings gives
    // the same order.
    std::vector<std::u16string> expected = {u"B", u"a", odd, u"b"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names);
    // Letters stay as they are, and each other character here becomes % plus four uppercase hex
    // digits of its UTF-16 unit: / is %002F, . is %002E, % is %0025, space is %0020 and é is
    // %00E9.
    EXPECT_EQ(1u, directoryEntries(mKeys.path()).count("a%002F%002E%002E%002Fb%002Ec%0025d%0020%00E9.key"))
        << "no name reaches outside the directory";

    NCRYPT_KEY_HANDLE key = 0;
    // Deleting b must remove only b's file.
    ASSERT_EQ(ERROR_SUCCESS, NCryptOpenKey(mProvider, &key, u"b", 0, 0));
    ASSERT_EQ(ERROR_SUCCESS, NCryptDeleteKey(key, 0));
    EXPECT_EQ(ERROR_SUCCESS, openStatus(u"B")) << "names differ in case";
    EXPECT_EQ(ERROR_SUCCESS, openStatus(odd));
    EXPECT_EQ(NTE_BAD_KEYSET, openStatus(u"b"));
}

TEST_F(NCryptTest, EnumerationOfAMissingDirectoryEndsAtOnce)
{
    SECURITY_STATUS end = ERROR_SUCCESS;
    EXPECT_TRUE(enumerate(&end).empty());
    EXPECT_EQ(NTE_NO_MORE_ITEMS, end);
    // An open in a missing directory is a missing key, not a folder error.
    EXPECT_EQ(NTE_BAD_KEYSET, openStatus(u"TVVANTIXSESSIONKEY"));
    // Neither the listing nor the open creates the directory.
    EXPECT_TRUE(directoryEntries(mKeys.path()).empty());
}

TEST_F(NCryptTest, MalformedKeyFilesAreAnErrorOfTheOpen)
{
    // 84 bytes: the 16-byte file header and the 68-byte blob.
    const Bytes good = keyFileContent(3, cipherKeyBlob(u"AES", kKey32));
    ASSERT_EQ(ERROR_SUCCESS, store(u"Good", cipherKeyBlob(u"AES", kKey32)));
    ASSERT_EQ(good, KeyStoreDirectory::readFile(mKeys.keyFile("Good")));

    struct Case
    {
        const char* what;
        Bytes content;
    };
    std::vector<Case> cases;
    // Every prefix length from 0 to 40, then every seventh: 47, 54, 61, 68, 75 and 82. The full 84
    // bytes are never reached.
    for (std::size_t length = 0; length < good.size(); length += (length < 40 ? 1 : 7))
        cases.push_back(
            {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length))});
    cases.push_back({"file magic", withByte(good, 0, 'X')});
    // The field at offset 4 is set to 2, a different value from the one written there.
    cases.push_back({"format version", withField(good, 4, 2)});
    // 0x45 = 69, one more than the 68 blob bytes that follow the header.
    cases.push_back({"blob size field", withField(good, 12, 0x45)});
    cases.push_back({"trailing byte", good + Bytes{0}});
    // Offsets 16 + n point into the blob, which starts after the 16-byte file header; blob offset
    // 4 holds its magic.
    cases.push_back({"blob magic", withByte(good, 16 + 4, 'X')});
    // u"AES" with its terminator is 4 UTF-16 units, 8 bytes, so a length of 10 does not match.
    cases.push_back({"algorithm name length", withField(good, 16 + 8, 10)});
    cases.push_back({"key data length", withField(good, 16 + 12, 0xFF)});
    // The name fills blob bytes 16 to 23, so byte 22 is part of its terminating unit.
    cases.push_back({"name terminator", withByte(good, 16 + 22, 'X')});
    cases.push_back({"key data magic", withByte(good, 16 + 24, 'X')});
    // 0xFF = 255 key bytes claimed instead of 32.
    cases.push_back({"key byte count", withField(good, 16 + 32, 0xFF)});
    // 1 MiB of 0x41, far larger than any valid key file.
    cases.push_back({"huge", Bytes(1 << 20, 0x41)});

    for (const Case& c : cases)
    {
        // Each case overwrites the same file, so the open sees only that case's content.
        writeFile(mKeys.keyFile("Bad"), c.content);
        EXPECT_EQ(NTE_BAD_DATA, openStatus(u"Bad")) << c.what << " (" << c.content.size() << " bytes)";
    }
    ::unlink(mKeys.keyFile("Bad").c_str());
    // The link's target is the well-formed Good file, so only the link itself can cause the
    // refusal.
    ASSERT_EQ(0, ::symlink(mKeys.keyFile("Good").c_str(), mKeys.keyFile("Link").c_str()));
    EXPECT_EQ(NTE_BAD_DATA, openStatus(u"Link")) << "a symbolic link is not followed";
    ::mkdir(mKeys.keyFile("Dir").c_str(), 0700);
    // A directory with a key file's name counts as malformed, not as a missing key.
    EXPECT_EQ(NTE_BAD_DATA, openStatus(u"Dir"));
    EXPECT_EQ(good, KeyStoreDirectory::readFile(mKeys.keyFile("Good"))) << "other keys are untouched";
}

TEST_F(NCryptTest, ImportRefusesBlobsThatDoNotAddUp)
{
    struct Case
    {
        const char* what;
        Bytes blob;
        SECURITY_STATUS status;
    };
    const Bytes good = cipherKeyBlob(u"AES", kKey32);
    // Every case imports under K without finalizing, so none of them writes to disk. A short
    // header (15 bytes) and a key one byte short are bad data; another algorithm is unsupported;
    // of the AES sizes shown, 31 bytes is refused and 16 bytes is accepted.
    std::vector<Case> cases = {
        {"one byte", Bytes(1, 0x10), NTE_BAD_DATA},
        {"short header", Bytes(good.begin(), good.begin() + 15), NTE_BAD_DATA},
        {"cut key", Bytes(good.begin(), good.end() - 1), NTE_BAD_DATA},
        {"extra byte", good + Bytes{0}, NTE_BAD_DATA},
        {"other algorithm", cipherKeyBlob(u"DES", std::string(8, 'k')), NTE_NOT_SUPPORTED},
        {"AES key of 31 bytes", cipherKeyBlob(u"AES", std::string(31, 'k')), NTE_BAD_DATA},
        {"AES-128", cipherKeyBlob(u"AES", std::string(16, 'k')), ERROR_SUCCESS},
    };
    // Offset 0 holds the header size; 20 does not match a layout whose name starts at offset 16.
    cases.push_back({"header size 20", withField(good, 0, 20), NTE_BAD_DATA});
    // With the 16-byte header, 16 + 0xFFFFFFFE is 0x1_0000_000E, which a 32-bit sum would wrap to
    // 14; the import must still refuse it.
    cases.push_back({"name length near 4 GiB", withField(good, 8, 0xFFFFFFFE), NTE_BAD_DATA});
    // Offset 12 holds the key data length; 0xFFFFFFF4 plus the 24 bytes before the key data would
    // wrap to 12 in 32 bits.
    cases.push_back({"key data length near 4 GiB", withField(good, 12, 0xFFFFFFF4), NTE_BAD_DATA});
    // Offset 32 holds the key byte count, here 0xFFFFFFFF instead of 32.
    cases.push_back({"key byte count near 4 GiB", withField(good, 32, 0xFFFFFFFF), NTE_BAD_DATA});

    for (Case& c : cases)
    {
        NCRYPT_KEY_HANDLE key = 0;
        EXPECT_EQ(c.status, import(u"K", c.blob, NCRYPT_DO_NOT_FINALIZE_FLAG, &key)) << c.what;
        // Only a successful import hands back a handle, which here is the AES-128 case.
        if (key != 0)
            NCryptFreeObject(key);
    }
    EXPECT_TRUE(directoryEntries(mKeys.path()).empty()) << "nothing is stored before the key is finalized";
}

TEST_F(NCryptTest, CallsCheckTheirArgumentsAndTheKeyState)
{
    NCRYPT_PROV_HANDLE other = 0;
    EXPECT_EQ(NTE_BAD_PROVIDER,
              NCryptOpenStorageProvider(&other, u"Microsoft Smart Card Key Storage Provider", 0));
    EXPECT_EQ(NTE_BAD_FLAGS, NCryptOpenStorageProvider(&other, MS_KEY_STORAGE_PROVIDER, 1));
    EXPECT_EQ(NTE_INVALID_PARAMETER, NCryptOpenStorageProvider(nullptr, MS_KEY_STORAGE_PROVIDER, 0));
    // A null provider name also opens a provider.
    ASSERT_EQ(ERROR_SUCCESS, NCryptOpenStorageProvider(&other, nullptr, 0));
    ASSERT_EQ(ERROR_SUCCESS, NCryptFreeObject(other));
    EXPECT_EQ(NTE_INVALID_HANDLE, NCryptFreeObject(other)) << "a freed handle";

    Bytes blob = cipherKeyBlob(u"AES", kKey32);
    NCRYPT_KEY_HANDLE key = 0;
    // A descriptor with no buffers carries no key name.
    NCryptBufferDesc noName{NCRYPTBUFFER_VERSION, 0, nullptr};
    EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptImportKey(mProvider, 0, NCRYPT_CIPHER_KEY_BLOB, &noName, &key,
                                                 blob.data(), static_cast<DWORD>(blob.size()), 0))
        << "keys without a name are not kept";
    EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptImportKey(mProvider, 0, NCRYPT_CIPHER_KEY_BLOB, nullptr, &key,
                                                 blob.data(), static_cast<DWORD>(blob.size()), 0));
    char16_t unterminated[] = {u'K', u'e', u'y'};
    NCryptBuffer badName{sizeof unterminated, NCRYPTBUFFER_PKCS_KEY_NAME, unterminated};
    NCryptBufferDesc badNameList{NCRYPTBUFFER_VERSION, 1, &badName};
    EXPECT_EQ(NTE_INVALID_PARAMETER, NCryptImportKey(mProvider, 0, NCRYPT_CIPHER_KEY_BLOB, &badNameList, &key,
                                                     blob.data(), static_cast<DWORD>(blob.size()), 0));
    // The blob type is checked before the name; with noName the call would otherwise give
    // NTE_NOT_SUPPORTED.
    EXPECT_EQ(NTE_BAD_TYPE, NCryptImportKey(mProvider, 0, u"AESKeyBlob", &noName, &key, blob.data(),
                                            static_cast<DWORD>(blob.size()), 0));
    // other was freed above, and the handle check also comes before the name check.
    EXPECT_EQ(NTE_INVALID_HANDLE, NCryptImportKey(other, 0, NCRYPT_CIPHER_KEY_BLOB, &noName, &key,
                                                  blob.data(), static_cast<DWORD>(blob.size()), 0));
    // NCRYPT_PERSIST_FLAG is refused as an import flag.
    EXPECT_EQ(NTE_BAD_FLAGS, import(u"K", blob, NCRYPT_PERSIST_FLAG, &key));
    // The name must not be empty, and 300 units is too long.
    EXPECT_EQ(NTE_INVALID_PARAMETER, import(u"", blob, 0, &key));
    EXPECT_EQ(NTE_INVALID_PARAMETER, import(std::u16string(300, u'k'), blob, 0, &key));

    // Imported but not finalized, the key cannot be exported. It has no file yet, so deleting it
    // finds no key set.
    ASSERT_EQ(ERROR_SUCCESS, import(u"K", blob, NCRYPT_DO_NOT_FINALIZE_FLAG, &key));
    DWORD size = 0;
    EXPECT_EQ(NTE_BAD_KEY_STATE,
              NCryptExportKey(key, 0, NCRYPT_CIPHER_KEY_BLOB, nullptr, nullptr, 0, &size, 0))
        << "not finalized";
    EXPECT_EQ(NTE_BAD_KEYSET, NCryptDeleteKey(key, 0)) << "not stored";
    DWORD policy = NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
    // The export policy is the property accepted here, and only as a 4-byte DWORD on a key handle.
    EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptSetProperty(key, u"Length", reinterpret_cast<PBYTE>(&policy), 4, 0));
    EXPECT_EQ(NTE_INVALID_PARAMETER,
              NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&policy), 2, 0));
    EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptSetProperty(mProvider, NCRYPT_EXPORT_POLICY_PROPERTY,
                                                   reinterpret_cast<PBYTE>(&policy), 4, 0));
    // Flags 0 here, where store passes NCRYPT_PERSIST_ONLY_FLAG; both are accepted before
    // finalizing.
    ASSERT_EQ(ERROR_SUCCESS,
              NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&policy), 4, 0));
    ASSERT_EQ(ERROR_SUCCESS, NCryptFinalizeKey(key, 0));
    // A finalized key accepts neither a second finalize nor a property change.
    EXPECT_EQ(NTE_BAD_KEY_STATE, NCryptFinalizeKey(key, 0));
    EXPECT_EQ(NTE_BAD_KEY_STATE,
              NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&policy), 4, 0));

    // An opaque blob type is refused for export.
    EXPECT_EQ(NTE_BAD_TYPE, NCryptExportKey(key, 0, u"OpaqueKeyBlob", nullptr, nullptr, 0, &size, 0));
    // The plaintext-export flag alone is enough to allow export; the blob is 68 bytes, a 36-byte
    // head and 32 key bytes.
    ASSERT_EQ(ERROR_SUCCESS, NCryptExportKey(key, 0, NCRYPT_CIPHER_KEY_BLOB, nullptr, nullptr, 0, &size, 0));
    EXPECT_EQ(68u, size);
    Bytes out(size - 1);
    size = 0;
    // One byte short is refused, while size still reports the 68 bytes needed.
    EXPECT_EQ(NTE_BUFFER_TOO_SMALL,
              NCryptExportKey(key, 0, NCRYPT_CIPHER_KEY_BLOB, nullptr, out.data(), 67, &size, 0));
    EXPECT_EQ(68u, size);
    // A provider handle is not accepted where a key handle is needed.
    EXPECT_EQ(NTE_INVALID_HANDLE,
              NCryptExportKey(mProvider, 0, NCRYPT_CIPHER_KEY_BLOB, nullptr, nullptr, 0, &size, 0));
    ASSERT_EQ(ERROR_SUCCESS, NCryptFreeObject(key));
    // key was freed just above, so its value no longer names a key.
    EXPECT_EQ(NTE_INVALID_HANDLE,
              NCryptExportKey(key, 0, NCRYPT_CIPHER_KEY_BLOB, nullptr, nullptr, 0, &size, 0));

    // The key spec is refused even though K exists, so argument checks come before the key lookup.
    EXPECT_EQ(NTE_INVALID_PARAMETER, NCryptOpenKey(mProvider, &key, u"K", 2, 0)) << "legacy key spec";
    EXPECT_EQ(NTE_BAD_FLAGS, NCryptOpenKey(mProvider, &key, u"K", 0, 0x20));
    EXPECT_EQ(NTE_INVALID_PARAMETER, NCryptOpenKey(mProvider, &key, nullptr, 0, 0));

    NCryptKeyName* name = nullptr;
    PVOID state = nullptr;
    // The listing takes no scope.
    EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptEnumKeys(mProvider, u"scope", &name, &state, 0));
    EXPECT_EQ(NTE_INVALID_PARAMETER, NCryptFreeBuffer(nullptr));
    int notOurs = 0;
    // A pointer the provider did not hand out is refused, so the provider knows its own buffers.
    EXPECT_EQ(NTE_INVALID_PARAMETER, NCryptFreeBuffer(&notOurs));
    // K is the one stored key, so the second call ends the listing.
    ASSERT_EQ(ERROR_SUCCESS, NCryptEnumKeys(mProvider, nullptr, &name, &state, 0));
    EXPECT_EQ(ERROR_SUCCESS, NCryptFreeBuffer(name));
    EXPECT_EQ(NTE_INVALID_PARAMETER, NCryptFreeBuffer(name)) << "freed twice";
    EXPECT_EQ(NTE_NO_MORE_ITEMS, NCryptEnumKeys(mProvider, nullptr, &name, &state, 0));
    // Freeing the state ends the listing; passing the freed pointer again is refused.
    EXPECT_EQ(ERROR_SUCCESS, NCryptFreeBuffer(state));
    EXPECT_EQ(NTE_INVALID_PARAMETER, NCryptEnumKeys(mProvider, nullptr, &name, &state, 0)) << "a freed state";
}

TEST_F(NCryptTest, FreeObjectLeavesOtherKindsOfHandleAlone)
{
    // A manual-reset event that starts unsignalled.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    // A non-NCrypt handle is refused and left working, as the SetEvent and wait after it show.
    EXPECT_EQ(NTE_INVALID_HANDLE, NCryptFreeObject(reinterpret_cast<NCRYPT_HANDLE>(event)));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 0));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(NTE_INVALID_HANDLE, NCryptFreeObject(0));
}

TEST_F(NCryptTest, AKeyDirectoryThatCannotBeWrittenFailsTheFinalize)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any directory";
    // Read and search but no write for the owner: the store can enter the directory but cannot
    // create a file in it.
    ASSERT_EQ(0, ::mkdir(mKeys.path().c_str(), 0500));
    EXPECT_EQ(NTE_PERM, store(u"K", cipherKeyBlob(u"AES", kKey32)));
    ::chmod(mKeys.path().c_str(), 0700);
    // Nothing was written, not even a temporary file.
    EXPECT_TRUE(directoryEntries(mKeys.path()).empty());
}

TEST_F(NCryptTest, AKeyDirectoryPathThatIsAFileFailsTheFinalize)
{
    // A regular file where the directory should be makes finalize fail with NTE_FAIL rather than
    // NTE_PERM. The listing ends with the same status, not with NTE_NO_MORE_ITEMS as for a missing
    // directory.
    writeFile(mKeys.path(), bytesOf("not a directory"));
    EXPECT_EQ(NTE_FAIL, store(u"K", cipherKeyBlob(u"AES", kKey32)));
    SECURITY_STATUS end = ERROR_SUCCESS;
    EXPECT_TRUE(enumerate(&end).empty());
    EXPECT_EQ(NTE_FAIL, end);
}

TEST_F(NCryptTest, AKeyFolderOrKeyFileThatOthersMayWriteIsRefused)
{
    ASSERT_EQ(ERROR_SUCCESS, store(u"K", cipherKeyBlob(u"AES", kKey32)));
    const Bytes stored = KeyStoreDirectory::readFile(mKeys.keyFile("K"));
    // Only root may give a file another owner, so the other-owner cases run only as root.
    const bool root = ::geteuid() == 0;

    // The folder: world- or group-writable, or (root can make it so) of another account.
    struct FolderCase
    {
        const char* what;
        mode_t mode;
        bool otherOwner;
    };
    for (const FolderCase& c :
         {FolderCase{"world-writable", 0777, false}, FolderCase{"group-writable", 0770, false},
          FolderCase{"another account's", 0700, true}})
    {
        if (c.otherOwner && !root)
            continue;
        ASSERT_EQ(0, ::chmod(mKeys.path().c_str(), c.mode)) << c.what;
        if (c.otherOwner)
        {
            // As root, the test hands the folder to ids other than its own.
            ASSERT_EQ(0, ::chown(mKeys.path().c_str(), 65534, 65534));
        }
        // The refusal is reported on standard error; capturing it lets the message be checked.
        testing::internal::CaptureStderr();
        SECURITY_STATUS end = ERROR_SUCCESS;
        EXPECT_TRUE(enumerate(&end).empty()) << c.what;
        EXPECT_EQ(NTE_PERM, end) << c.what;
        EXPECT_EQ(NTE_PERM, openStatus(u"K")) << c.what;
        // The store is refused as well, so the key written with other bytes never replaces K, as
        // the read below confirms.
        EXPECT_EQ(NTE_PERM, store(u"K", cipherKeyBlob(u"AES", std::string(32, 'w')))) << c.what;
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos,
                  console.find("trevalk key storage: refusing the key folder " + mKeys.path() +
                               (c.otherOwner ? ": not owned by this process's account"
                                             : ": writable by other accounts")))
            << console;
        // Giving the path back to the process's own ids needs no privilege, so this runs in every
        // case and undoes the owner change made as root.
        ASSERT_EQ(0, ::chown(mKeys.path().c_str(), ::geteuid(), ::getegid()));
        ASSERT_EQ(0, ::chmod(mKeys.path().c_str(), 0700));
        EXPECT_EQ(stored, KeyStoreDirectory::readFile(mKeys.keyFile("K"))) << "the key was not replaced";
    }
    // 68 bytes: once the folder is private again, export works with no further step.
    EXPECT_EQ(kKey32.size() + 36, exported(u"K").size()) << "a private folder is used again";

    // The key file: 0666 of this account, 0666 or 0600 of another.
    struct FileCase
    {
        const char* what;
        mode_t mode;
        bool otherOwner;
    };
    for (const FileCase& c :
         {FileCase{"world-writable", 0666, false}, FileCase{"group-writable", 0620, false},
          FileCase{"another account's, 0666", 0666, true}, FileCase{"another account's, 0600", 0600, true}})
    {
        if (c.otherOwner && !root)
            continue;
        // The folder is private again here, so only the file's own mode and owner are under test.
        ASSERT_EQ(0, ::chmod(mKeys.keyFile("K").c_str(), c.mode)) << c.what;
        if (c.otherOwner)
        {
            ASSERT_EQ(0, ::chown(mKeys.keyFile("K").c_str(), 65534, 65534));
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(NTE_PERM, openStatus(u"K")) << c.what;
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos,
                  console.find("trevalk key storage: refusing the key file " + mKeys.keyFile("K")))
            << console;
        // Restores the owner before the next case changes the mode.
        ASSERT_EQ(0, ::chown(mKeys.keyFile("K").c_str(), ::geteuid(), ::getegid()));
    }
    // 0644 also clears whatever writable bits the last case left.
    ASSERT_EQ(0, ::chmod(mKeys.keyFile("K").c_str(), 0644));
    EXPECT_EQ(ERROR_SUCCESS, openStatus(u"K")) << "readable by others is the owner's choice";
}

TEST_F(NCryptTest, ConcurrentReplacementsNeverShowAPartialKey)
{
    const std::string first(32, 'A');
    const std::string second(32, 'B');
    ASSERT_EQ(ERROR_SUCCESS, store(u"K", cipherKeyBlob(u"AES", first)));
    std::atomic<bool> done{false};
    // The writer stores 50 times, alternating: i = 0 stores second, i = 1 stores first, and so on,
    // so every store changes the key.
    std::thread writer(
        [&]
        {
            for (int i = 0; i < 50; ++i)
                store(u"K", cipherKeyBlob(u"AES", i % 2 ? first : second));
            done = true;
        });
    int reads = 0;
    while (!done)
    {
        // exported returns an empty blob when open or export fails, so the check below also
        // requires the key to be found at every moment, not just to be whole.
        const Bytes blob = exported(u"K");
        ASSERT_TRUE(blob == cipherKeyBlob(u"AES", first) || blob == cipherKeyBlob(u"AES", second))
            << "read " << blob.size() << " bytes";
        ++reads;
    }
    writer.join();
    // The read loop ran at least once before the writer finished.
    EXPECT_GT(reads, 0);
    // No temporary file from any of the replacements remains.
    EXPECT_EQ(std::set<std::string>{"K.key"}, directoryEntries(mKeys.path()));
}
