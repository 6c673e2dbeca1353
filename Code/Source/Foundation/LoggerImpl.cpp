#include "Foundation/LoggerImpl.h"

#include "Foundation/LoggerManager.h"
#include "Foundation/StringFunctions.h"
#include <trevalk/Exception.h>

#include <Poco/NumberFormatter.h>

#include <map>
#include <mutex>

namespace trevalk
{

namespace
{
const char* const kLevelNames[] = {"Fatal",  "Critical",    "Error", "Warning",
                                   "Notice", "Information", "Debug", "Trace"};

const std::size_t kLevelNameWidth = 11;
const std::size_t kThreadIdWidth = 5;
const std::size_t kIndentPerScope = 4;
const std::size_t kDumpBytesPerLine = 32;
// A dump shows at most this many bytes, then a line with the whole count, so
// that one long buffer cannot flood the outputs.
const std::size_t kMaxDumpBytes = 256;

std::string padRight(const std::string& text, std::size_t width)
{
    if (text.size() >= width)
        return text;
    return text + std::string(width - text.size(), ' ');
}

// One line of a hex dump: offset, the bytes in hex (a wider gap after the
// 8th), filler up to 32 bytes, then the bytes as characters, so that the
// character column stands at the same place on every line.
std::string dumpLine(std::size_t indent, std::size_t offset, const unsigned char* bytes, std::size_t count)
{
    std::string line(indent, ' ');
    line += encodeHexNumber(offset, 4);
    line += "  ";
    for (std::size_t i = 0; i < count; ++i)
    {
        appendHexByte(line, bytes[i]);
        line += (i == 7) ? "  " : " ";
    }
    if (count < 8)
        line += ' ';
    line.append(3 * (kDumpBytesPerLine - count), ' ');
    line += ' ';
    for (std::size_t i = 0; i < count; ++i)
        line += (bytes[i] >= 0x20 && bytes[i] <= 0x7E) ? static_cast<char>(bytes[i]) : '.';
    return line;
}

// Poco's table of loggers is destroyed with the other statics at exit, while
// the threads of a process that ends without its teardown (pcscd on SIGTERM)
// still make and drop loggers. Every logger used is kept here, never
// destroyed, so that such a thread neither looks in Poco's table nor drops a
// logger's last reference.
Poco::Logger& keptLogger(const std::string& name)
{
    struct Kept
    {
        std::mutex lock;
        std::map<std::string, Poco::AutoPtr<Poco::Logger>> loggers;
    };
    static Kept* kept = new Kept;
    std::lock_guard<std::mutex> guard(kept->lock);
    auto it = kept->loggers.find(name);
    if (it == kept->loggers.end())
        it = kept->loggers.emplace(name, Poco::AutoPtr<Poco::Logger>(&Poco::Logger::get(name), true)).first;
    return *it->second;
}
} // namespace

Logger::Impl::Impl(const std::string& name) : mReference(&keptLogger(name), true), mLogger(mReference.get())
{
}

Logger::Impl::~Impl() {}

void Logger::Impl::checkPriority(int priority)
{
    if (priority < PRIO_FATAL || priority > PRIO_TRACE)
        throw InternalErrorException("priority can not be matched");
}

std::string Logger::Impl::getName() const
{
    return mLogger->name();
}

bool Logger::Impl::is(int priority) const
{
    checkPriority(priority);
    return mLogger->is(priority);
}

Poco::Message Logger::Impl::makeMessage(const std::string& location, const std::string& text, int priority,
                                        std::size_t indent) const
{
    Manager& manager = Manager::instance();
    Poco::Message msg(mLogger->name(), std::string(indent, ' ') + text,
                      static_cast<Poco::Message::Priority>(priority));
    const std::string& name = mLogger->name();
    msg.set("PADDED_LOGGERNAME", padRight(name, static_cast<std::size_t>(manager.getNameWidth(name))));
    msg.set("SOURCE_FILE", location);
    msg.set("ALIGNED_TID", Poco::NumberFormatter::format(msg.getTid(), static_cast<int>(kThreadIdWidth)));
    msg.set("LOGLEVEL", padRight(kLevelNames[priority - 1], kLevelNameWidth));
    return msg;
}

void Logger::Impl::log(const std::string& location, const std::string& message, int priority) const
{
    checkPriority(priority);
    const std::size_t indent = kIndentPerScope * Manager::instance().getIndentationDepth();
    mLogger->log(makeMessage(location, message, priority, indent));
}

void Logger::Impl::dump(const std::string& location, const std::string& message, const void* data,
                        std::size_t length, int priority) const
{
    checkPriority(priority);
    Manager& manager = Manager::instance();
    const std::size_t indent = kIndentPerScope * manager.getIndentationDepth();
    Poco::Message msg = makeMessage(location, message, priority, indent);
    if (!mLogger->is(priority))
        return;

    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const std::size_t shown = length < kMaxDumpBytes ? length : kMaxDumpBytes;
    std::string lines;
    const auto addLine = [&](const std::string& text)
    {
        Poco::Message lineMsg(msg);
        lineMsg.setText(text);
        std::string formatted;
        manager.format(lineMsg, formatted);
        lines += formatted;
        lines += '\n';
    };
    for (std::size_t offset = 0; offset < shown && bytes != nullptr; offset += kDumpBytesPerLine)
    {
        const std::size_t count = (shown - offset < kDumpBytesPerLine) ? shown - offset : kDumpBytesPerLine;
        addLine(dumpLine(indent, offset, bytes + offset, count));
    }
    if (shown < length && bytes != nullptr)
        addLine(std::string(indent, ' ') + "... " + std::to_string(length) + " bytes, the first " +
                std::to_string(shown) + " shown");
    if (!lines.empty())
        lines.pop_back();
    msg.setText(msg.getText() + "\n" + lines);
    mLogger->log(msg);
}

} // namespace trevalk
