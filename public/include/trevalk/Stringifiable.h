// Interface of values that have a text form.
#pragma once

#include <string>

namespace trevalk
{

/// A value with a text form (BitField, ErrNo).
class Stringifiable
{
public:
    virtual std::string toString() const = 0;
    virtual ~Stringifiable() {}
};

} // namespace trevalk
