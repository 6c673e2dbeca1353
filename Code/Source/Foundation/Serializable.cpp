/*
 * Builds a new string through the string overload of serializeTo, which each implementation
 * supplies.
 */
#include "Foundation/Serializable.h"

namespace trevalk
{

std::string Serializable::serialize() const
{
    std::string data;
    serializeTo(data);
    return data;
}

} // namespace trevalk
