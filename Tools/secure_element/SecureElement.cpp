/*
 * Gives the element interface its out-of-line destructor and appends the status word after the
 * data, high byte first.
 */
#include "SecureElement.h"

namespace trevalk
{
namespace Simulator
{

SecureElement::~SecureElement() {}

Bytes withStatus(Bytes data, std::uint16_t status)
{
    data.push_back(static_cast<std::uint8_t>(status >> 8));
    data.push_back(static_cast<std::uint8_t>(status & 0xFF));
    return data;
}

} // namespace Simulator
} // namespace trevalk
