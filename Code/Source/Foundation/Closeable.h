// Interface of objects that can be closed.
#pragma once

namespace trevalk
{

/// An object that can be closed (a card connection, a transaction).
class Closeable
{
public:
    virtual ~Closeable() {}
    /// Closes the object; each implementation says what a second close does.
    virtual void close() = 0;
    virtual bool isClosed() const = 0;
};

} // namespace trevalk
