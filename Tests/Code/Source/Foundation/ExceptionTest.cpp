/*
 * Checks the trevalk exception classes: each one built from a message gives that text back through
 * what() and getMessage, copies own their text, and every class is caught as trevalk::Exception.
 * Poco's exceptions stand outside that hierarchy and reach only a std::exception handler.
 */
#include <trevalk/Exception.h>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace trevalk;

namespace
{
struct Thrower
{
    const char* name;
    std::function<void()> raise;
};

template <class E> Thrower thrower(const char* name)
{
    // Every class is thrown with the same text, so one catch can check what() for all of them.
    return {name, [] { throw E("boom"); }};
}

std::vector<Thrower> allSystemExceptions()
{
    return {thrower<Exception>("Exception"),
            thrower<NullPointerException>("NullPointerException"),
            thrower<InternalErrorException>("InternalErrorException"),
            thrower<PrivateImplementationNotFoundException>("PrivateImplementationNotFoundException"),
            thrower<NotSupportedException>("NotSupportedException"),
            thrower<InvalidDeviceException>("InvalidDeviceException"),
            thrower<InvalidStateException>("InvalidStateException"),
            thrower<TimeoutException>("TimeoutException"),
            thrower<CanceledException>("CanceledException"),
            thrower<LengthException>("LengthException"),
            thrower<InvalidParameterException>("InvalidParameterException"),
            thrower<IOException>("IOException"),
            thrower<InvalidDataException>("InvalidDataException")};
}
} // namespace

TEST(ExceptionTest, EmptyMessageGivesEmptyTexts)
{
    const Exception e("");
    EXPECT_STREQ("", e.what());
    EXPECT_EQ("", e.getMessage());
}

TEST(ExceptionTest, CopyKeepsMessageAndOutlivesOriginal)
{
    auto original = std::make_unique<InvalidDataException>("invlid type data");
    const InvalidDataException copy(*original);
    // The original is destroyed before the copy is read, so the copy must hold its own text.
    original.reset();
    EXPECT_STREQ("invlid type data", copy.what());

    auto second = std::make_unique<InvalidDataException>(copy);
    EXPECT_EQ("invlid type data", second->getMessage());
}

TEST(ExceptionTest, RootHandlerCatchesEveryClassWithItsMessage)
{
    for (const auto& t : allSystemExceptions())
    {
        // Names the class in any failure from this pass.
        SCOPED_TRACE(t.name);
        try
        {
            t.raise();
            // Reached only if raise returned without throwing.
            FAIL() << "nothing thrown";
        }
        catch (const Exception& e)
        {
            EXPECT_STREQ("boom", e.what());
        }
    }
}

TEST(ExceptionTest, InternalErrorHandlerCatchesMissingImplementation)
{
    // Passes only if PrivateImplementationNotFoundException derives from InternalErrorException.
    EXPECT_THROW(throw PrivateImplementationNotFoundException("internal implementation object is null"),
                 InternalErrorException);
}

TEST(ExceptionTest, PocoExceptionsReachOnlyTheStandardHandler)
{
    bool reachedSystemHandler = false;
    bool reachedStandardHandler = false;
    try
    {
        try
        {
            // Shares its name with a trevalk class but not its base, so the inner handler is
            // skipped.
            throw Poco::NullPointerException("null");
        }
        catch (const Exception&)
        {
            reachedSystemHandler = true;
        }
    }
    catch (const std::exception&)
    {
        reachedStandardHandler = true;
    }
    EXPECT_FALSE(reachedSystemHandler);
    EXPECT_TRUE(reachedStandardHandler);
}
