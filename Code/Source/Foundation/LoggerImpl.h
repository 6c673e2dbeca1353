// Internal: the implementation behind trevalk::Logger. Not for use outside the
// logging code; the rest of the system reaches logging through Logger only.
#pragma once

#include <trevalk/Logger.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <string>

namespace trevalk
{

class Logger::Impl
{
public:
    class Manager;

    /// Refers to the Poco logger of that name, created when missing.
    explicit Impl(const std::string& name);
    /// Refers to the same Poco logger.
    Impl(const Impl& other) = default;
    Impl& operator=(const Impl& other) = delete;
    virtual ~Impl();

    void log(const std::string& location, const std::string& message, int priority) const;
    void dump(const std::string& location, const std::string& message, const void* data, std::size_t length,
              int priority) const;
    bool is(int priority) const;
    std::string getName() const;
    /// The Poco logger referred to; valid as long as this object.
    Poco::Logger* pocoLogger() const { return mLogger; }

    /// Throws InternalErrorException "priority can not be matched" unless
    /// priority is 1 to 8.
    static void checkPriority(int priority);

private:
    // The Poco logger lives in Poco's registry for the whole process; the
    // reference keeps it valid for log calls made during static destruction too.
    Poco::AutoPtr<Poco::Logger> mReference;
    Poco::Logger* mLogger;

    /// The message with its text indented and the fields of the line format set.
    Poco::Message makeMessage(const std::string& location, const std::string& text, int priority,
                              std::size_t indent) const;
};

} // namespace trevalk
