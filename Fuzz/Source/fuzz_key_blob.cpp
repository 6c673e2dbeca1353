// The key store's readers of outside bytes: the cipher key blob that
// NCryptImportKey takes, and a key file as the key directory finds it on disk.
// No crash, no read outside the bytes; a blob that parses accounts for every
// one of its bytes, and a key file that reads holds a blob that parses.
//
// Input: the first byte chooses (bit 0 clear: a blob, set: a key file), the
// rest are the bytes.
#include "FuzzSupport.h"

#include "CipherKeyBlob.h"
#include "KeyDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

using trevalk::Fuzz::Bytes;
using trevalk::Fuzz::finding;
using trevalk::platform::CipherKeyBlob;
using trevalk::platform::KeyDirectory;
using trevalk::platform::SecureBytes;

namespace
{
const std::string& keyFolder()
{
    static const std::string folder = []
    {
        char pattern[] = "/tmp/trevalk-fuzz-keys-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        return std::string(pattern);
    }();
    return folder;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const Bytes bytes(data + 1, data + size);
    if ((data[0] & 1) == 0)
    {
        std::u16string algorithm;
        SecureBytes key;
        if (CipherKeyBlob::parse(bytes.data(), bytes.size(), algorithm, key) != ERROR_SUCCESS)
            return 0;
        // 16 header bytes, the name with its zero, 12 key-data header bytes, the key.
        if (16 + 2 * (algorithm.size() + 1) + 12 + key.size() != bytes.size())
            finding("a parsed blob does not account for its bytes");
        return 0;
    }
    KeyDirectory directory(keyFolder());
    const std::u16string name = u"fuzz";
    {
        std::ofstream(keyFolder() + "/fuzz.key", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod((keyFolder() + "/fuzz.key").c_str(), 0600);
    KeyDirectory::Entry entry;
    if (directory.read(name, entry) != ERROR_SUCCESS)
        return 0;
    std::u16string algorithm;
    SecureBytes key;
    if (CipherKeyBlob::parse(entry.blob.data(), entry.blob.size(), algorithm, key) != ERROR_SUCCESS)
        finding("a key file that reads holds a blob that does not parse");
    return 0;
}
