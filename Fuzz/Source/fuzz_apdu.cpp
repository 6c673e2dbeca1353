// The command and response APDU parsers against an application's and a card's
// bytes: no crash, no exception outside the system's own; a command that
// parses encodes to bytes that parse to the same command (the encoding is
// chosen anew, so it need not be the input), and a response keeps its bytes.
#include "FuzzSupport.h"

#include "Smartcard/CommandApdu.h"
#include "Smartcard/ResponseApdu.h"
#include <trevalk/Exception.h>

#include <string>

using trevalk::Fuzz::finding;
using trevalk::Smartcard::iso7816::CommandApdu;
using trevalk::Smartcard::iso7816::ResponseApdu;

namespace
{
void command(const std::uint8_t* data, std::size_t size)
{
    std::string encoded;
    bool lc = false;
    bool le = false;
    CommandApdu::LengthCommand lcValue = 0;
    CommandApdu::LengthExpected leValue = 0;
    try
    {
        const CommandApdu apdu(data, size);
        encoded = apdu.serialize();
        lc = apdu.isLcSet();
        le = apdu.isLeSet();
        lcValue = lc ? apdu.getLc() : 0;
        leValue = le ? apdu.getLe() : 0;
        if (apdu.serializedSize() != encoded.size())
            finding("a command's size differs from its encoding");
    }
    catch (const trevalk::Exception&)
    {
        return;
    }
    if (encoded.size() < 4 || encoded.compare(0, 4, reinterpret_cast<const char*>(data), 4) != 0)
        finding("a command lost its header");
    try
    {
        const CommandApdu again(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
        if (again.serialize() != encoded || again.isLcSet() != lc || again.isLeSet() != le ||
            (lc && again.getLc() != lcValue) || (le && again.getLe() != leValue))
            finding("an encoded command parses to another command");
    }
    catch (const trevalk::Exception&)
    {
        finding("an encoded command does not parse");
    }
}

void response(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const ResponseApdu apdu(data, size);
        const std::string encoded = apdu.serialize();
        if (encoded != std::string(reinterpret_cast<const char*>(data), size))
            finding("a response changed its bytes");
    }
    catch (const trevalk::Exception&)
    {
        if (size >= 2)
            finding("a response of two bytes or more was refused");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    command(data, size);
    response(data, size);
    return 0;
}
