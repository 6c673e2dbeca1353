// The answer-to-reset parser against a card's bytes: no crash, no exception
// outside the system's own, and an answer-to-reset that parses serialises to
// the bytes it was read from and parses again to the same.
#include "FuzzSupport.h"

#include "Smartcard/Atr.h"
#include <trevalk/Exception.h>

#include <string>

using trevalk::Fuzz::finding;
using trevalk::Smartcard::iso7816::Atr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string encoded;
    std::size_t length = 0;
    std::set<unsigned int> protocols;
    try
    {
        const Atr atr = Atr::Create(data, size);
        length = atr.serializeTo(encoded);
        protocols = atr.getProtocols();
        if (atr.getHistoricalBytes().size() != atr.getT0().getHistoricalByteCount())
            finding("the historical bytes differ from the count in T0");
    }
    catch (const trevalk::Exception&)
    {
        return 0;
    }
    if (length != encoded.size() || length > size ||
        encoded.compare(0, length, reinterpret_cast<const char*>(data), length) != 0)
        finding("an answer-to-reset does not serialise to its bytes");
    try
    {
        const Atr again = Atr::Create(encoded);
        if (again.serialize() != encoded || again.getProtocols() != protocols)
            finding("an answer-to-reset parses to another one the second time");
    }
    catch (const trevalk::Exception&)
    {
        finding("a serialised answer-to-reset does not parse");
    }
    return 0;
}
