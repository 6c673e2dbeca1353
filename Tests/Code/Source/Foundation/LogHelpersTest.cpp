/*
 * Checks the logging helpers. sourceLocation and TREVALK_LOCATION shorten a path to a file name
 * and line number, and toLogText turns values of many types into log text. The return and throw
 * macros write a line before returning or throwing. The exception suffix helpers describe the
 * exception being handled or captured. Every line goes through one logger and is read back through
 * LogCapture and parseLogLine.
 */
#include "LogCapture.h"
#include "LogRecord.h"
#include <trevalk/Log.h>

#include <Poco/Exception.h>
#include <Poco/SharedPtr.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

using namespace trevalk;
using trevalk::test::LogCapture;
using trevalk::test::parseLogLine;
using trevalk::test::textsOf;

namespace
{
Logger& helpers()
{
    // A function-local static, so every helper shares one logger created on first use.
    static Logger logger("trevalk.Test.Helpers");
    return logger;
}

enum class Mode : unsigned char
{
    Off = 0,
    // toLogText writes the underlying value 200 as a number.
    On = 200
};

class Bits : public Stringifiable
{
public:
    std::string toString() const override { return "bits!"; }
};

bool isReady(bool ready)
{
    // Logs the returned expression's text and its value, then returns that value.
    TREVALK_RETURN(helpers(), "bool", ready);
}

std::string name()
{
    TREVALK_RETURN(helpers(), "std::string", std::string("tvVantix"));
}

void nothing()
{
    TREVALK_LOG_RETURN_VOID(helpers());
}
} // namespace

TEST(SourceLocationTest, KeepsTheFileNameAfterTheLastSeparator)
{
    EXPECT_EQ("File.cpp(12)", sourceLocation("/work/Code/Source/File.cpp", 12));
    EXPECT_EQ("Device.cpp(3)", sourceLocation("C:\\src\\tvPCSC\\Device.cpp", 3));
    EXPECT_EQ("c.cpp(1)", sourceLocation("a\\b/c.cpp", 1));
    // The path is cut after the last slash if there is one, else after the last backslash; here
    // the slash wins and b\c.cpp stays whole.
    EXPECT_EQ("b\\c.cpp(1)", sourceLocation("x/b\\c.cpp", 1));
    EXPECT_EQ("plain.cpp(0)", sourceLocation("plain.cpp", 0));
    const int line = __LINE__;
    EXPECT_EQ("LogHelpersTest.cpp(" + std::to_string(line + 1) + ")", TREVALK_LOCATION);
}

TEST(ToLogTextTest, ValuesAsLogLinesWriteThem)
{
    EXPECT_EQ("true", toLogText(true));
    EXPECT_EQ("false", toLogText(false));
    EXPECT_EQ("-5", toLogText(-5));
    EXPECT_EQ("2147483648", toLogText(0x80000000u));
    EXPECT_EQ("18446744073709551615", toLogText(~0ull));
    // An unsigned char is written as the number 59, not as a character.
    EXPECT_EQ("59", toLogText(static_cast<unsigned char>(0x3B)));
    EXPECT_EQ("200", toLogText(Mode::On));
    EXPECT_EQ("text", toLogText(std::string("text")));
    EXPECT_EQ("literal", toLogText("literal"));
    const char* missing = nullptr;
    // A null C string gives (null) instead of being read.
    EXPECT_EQ("(null)", toLogText(missing));
    EXPECT_EQ("bits!", toLogText(Bits()));
    EXPECT_EQ("2.5", toLogText(2.5));
}

TEST(ToLogTextTest, PointersWriteTheAddressTheyHold)
{
    int object = 0;
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(&object));
    EXPECT_EQ(address, toLogText(&object));
    // The deleters do nothing because these smart pointers wrap a stack object; each must write
    // the address it holds.
    EXPECT_EQ(address, toLogText(std::unique_ptr<int, void (*)(int*)>(&object, [](int*) {})));
    EXPECT_EQ(address, toLogText(std::shared_ptr<int>(&object, [](int*) {})));
    // Null pointers of every kind shown give 0, not the %p form.
    EXPECT_EQ("0", toLogText(nullptr));
    EXPECT_EQ("0", toLogText(std::unique_ptr<int>()));
    EXPECT_EQ("0", toLogText(std::shared_ptr<int>()));
    EXPECT_EQ("0", toLogText(Poco::SharedPtr<int>()));
}

TEST(ReturnLineTest, ResultLinesNameTypeExpressionAndValue)
{
    LogCapture capture;
    EXPECT_TRUE(isReady(true));
    EXPECT_EQ("tvVantix", name());
    nothing();
    int count = 3;
    TREVALK_LOG_RETURN(helpers(), "int", count + 1);

    // A void return has no expression or value; the others show the type in parentheses, the
    // expression text and the value.
    const std::vector<std::string> expected = {"returns (bool)ready = true",
                                               "returns (std::string)std::string(\"tvVantix\") = tvVantix",
                                               "returns (void)", "returns (int)count + 1 = 4"};
    const auto records = capture.records();
    EXPECT_EQ(expected, textsOf(records));
    for (const auto& record : records)
        EXPECT_EQ("Trace      ", parseLogLine(record).level);
}

TEST(ReturnLineTest, ExpressionIsNotEvaluatedWhenNotTracing)
{
    LogCapture capture(7);
    int evaluated = 0;
    TREVALK_LOG_RETURN(helpers(), "int", ++evaluated);
    TREVALK_LOG(helpers(), 8, "text " + std::to_string(++evaluated));
    // Nothing was evaluated or recorded at priority 8 with the capture made at 7, so the arguments
    // are built only when the line is logged.
    EXPECT_EQ(0, evaluated);
    EXPECT_TRUE(capture.records().empty());
}

TEST(ThrowLoggedTest, WritesTheThrowLineThenThrowsTheBareMessage)
{
    LogCapture capture;
    // The call stays on one line: compilers differ in which line of a macro
    // call spread over several lines they report.
    const char* const className = "trevalk::InvalidParameterException";
    // TREVALK_THROW stands three lines below.
    const int line = __LINE__ + 3;
    try
    {
        TREVALK_THROW(helpers(), 7, InvalidParameterException, className, "sleeptime must be greater than 0");
        FAIL() << "nothing thrown";
    }
    catch (const InvalidParameterException& e)
    {
        // The exception holds only the message; the class name appears in the log line alone.
        EXPECT_STREQ("sleeptime must be greater than 0", e.what());
    }
    const auto records = capture.records();
    ASSERT_EQ(1u, records.size());
    const auto parsed = parseLogLine(records[0]);
    EXPECT_EQ("trevalk::InvalidParameterException: sleeptime must be greater than 0", parsed.text);
    EXPECT_EQ("Debug      ", parsed.level);
    EXPECT_EQ("LogHelpersTest.cpp(" + std::to_string(line) + ")", parsed.location);
}

TEST(ThrowLoggedTest, LogsAtTheGivenPriorityAndThrowsWithoutALineBelowIt)
{
    LogCapture capture(3);
    // With the capture made at 3, the priority 7 throw logs no line yet still throws.
    EXPECT_THROW(TREVALK_THROW(helpers(), 7, CanceledException, "CanceledException", "quiet"),
                 CanceledException);
    EXPECT_THROW(TREVALK_THROW(helpers(), 3, Exception, "Exception", "not connected"), Exception);
    const auto records = capture.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("Exception: not connected", parseLogLine(records[0]).text);
    EXPECT_EQ("Error      ", parseLogLine(records[0]).level);
}

TEST(ExceptionSuffixTest, NamesTheKindOfTheCaughtException)
{
    // Every trevalk class shows as trevalk::Exception and other std::exception types with their
    // what(); anything else shows as unknown.
    const struct
    {
        std::function<void()> raise;
        std::string suffix;
    } cases[] = {
        {[] { throw IOException("named pipe not available"); },
         " (trevalk::Exception: 'named pipe not available')"},
        {[] { throw Exception(""); }, " (trevalk::Exception: '')"},
        {[] { throw std::runtime_error("bad"); }, " (std::exception: 'bad')"},
        {[] { throw Poco::DataFormatException("odd"); },
         std::string(" (std::exception: '") + Poco::DataFormatException("odd").what() + "')"},
        {[] { throw 42; }, " (unknown exception)"},
    };
    for (const auto& c : cases)
    {
        try
        {
            c.raise();
            FAIL() << "nothing thrown";
        }
        catch (...)
        {
            EXPECT_EQ(c.suffix, currentExceptionSuffix());
        }
    }
}

TEST(ExceptionSuffixTest, OutsideAHandlerAndForACapturedException)
{
    EXPECT_EQ(" (unknown exception)", currentExceptionSuffix());
    // Outside a handler, and for a null exception_ptr, there is no exception to name.
    EXPECT_EQ(" (unknown exception)", exceptionSuffix(nullptr));
    const auto captured = std::make_exception_ptr(InvalidDataException("invlid type data"));
    // A captured exception_ptr is described the same way as an exception being handled.
    EXPECT_EQ(" (trevalk::Exception: 'invlid type data')", exceptionSuffix(captured));
}
