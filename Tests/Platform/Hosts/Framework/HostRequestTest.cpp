/*
 * Tests HostRequest on its own, without a host: a request built from a control code, input bytes,
 * an output length and a diagnostics callback. The request hands out memory objects for its
 * buffers, keeps the first completion, and carries the cancel protocol between cancel(),
 * MarkCancelable and UnmarkCancelable. RecordingCancel counts the OnCancel calls and records their
 * thread, optionally runs a hook, and then completes the request as cancelled. The fixture routes
 * each request's diagnostics into reports, so tests can check that misuse is reported rather than
 * crashing.
 */
#include "HostRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using trevalk::platform::com::ComObject;
using trevalk::platform::com::ComPtr;
using trevalk::platform::framework::HostRequest;

namespace
{
// A cancel callback that records its calls and completes the request, or
// runs a step of the test's own.
class RecordingCancel : public ComObject<IRequestCallbackCancel>
{
public:
    // The hook runs before the completion, so a call it makes sees a request whose cancel has
    // started but which is not yet completed.
    STDMETHODIMP_(void) OnCancel(IWDFIoRequest* request) override
    {
        ++calls;
        thread = std::this_thread::get_id();
        if (during)
            during(request);
        request->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_CANCELLED), 0);
    }

    int calls = 0;
    std::thread::id thread;
    std::function<void(IWDFIoRequest*)> during;
};

struct RequestFixture : ::testing::Test
{
    // attach adopts the reference that new created without adding another, so the ComPtr is the
    // only owner.
    ComPtr<HostRequest> make(std::vector<BYTE> input = {}, SIZE_T outputLength = 0)
    {
        return ComPtr<HostRequest>::attach(new HostRequest(IOCTL_ANY, std::move(input), outputLength,
                                                           [this](const std::string& text)
                                                           { reports.push_back(text); }));
    }

    // A report shows this code as eight hex digits, "0x00310014".
    static const ULONG IOCTL_ANY = 0x310014;
    std::vector<std::string> reports;
    ComPtr<RecordingCancel> callback = ComPtr<RecordingCancel>::attach(new RecordingCancel());
};
} // namespace

TEST_F(RequestFixture, ASecondCompletionIsReportedAndIgnored)
{
    auto request = make({}, 4);
    request->CompleteWithInformation(S_OK, 0);
    // Ignored: the status stays S_OK from the first completion, and one report naming the code is
    // written.
    request->Complete(E_FAIL);
    ASSERT_TRUE(request->isCompleted());
    EXPECT_EQ(S_OK, request->completion().status);
    ASSERT_EQ(1u, reports.size());
    EXPECT_NE(std::string::npos, reports[0].find("second time")) << reports[0];
    EXPECT_NE(std::string::npos, reports[0].find("0x00310014")) << reports[0];
}

TEST_F(RequestFixture, MemoryHasExactlyTheGivenLengthsAndTheOutputIsCutToTheCount)
{
    auto request = make({1, 2, 3}, 5);
    ComPtr<IWDFMemory> input;
    ComPtr<IWDFMemory> output;
    request->GetInputMemory(input.put());
    request->GetOutputMemory(output.put());
    ASSERT_TRUE(input && output);
    SIZE_T size = 0;
    const BYTE* bytes = static_cast<const BYTE*>(input->GetDataBuffer(&size));
    EXPECT_EQ(3u, size);
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3}), std::vector<BYTE>(bytes, bytes + size));
    EXPECT_EQ(5u, output->GetSize());

    BYTE six[6] = {9, 9, 9, 9, 9, 9};
    // The range checks use offset plus length against the output size of 5: 0 + 6 and 4 + 2 both
    // overrun, while 1 + 2 fits.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), output->CopyFromBuffer(0, six, 6));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), output->CopyFromBuffer(4, six, 2));
    EXPECT_EQ(E_INVALIDARG, output->CopyFromBuffer(0, nullptr, 1));
    EXPECT_EQ(S_OK, output->CopyFromBuffer(1, six, 2));
    request->CompleteWithInformation(S_OK, 3);
    // Completing with 3 keeps the first three output bytes: byte 0 was never written and is 0, and
    // bytes 1 and 2 are the copied 9s.
    EXPECT_EQ((std::vector<BYTE>{0, 9, 9}), request->completion().output);
}

TEST_F(RequestFixture, ZeroLengthBuffersHaveNoMemory)
{
    auto request = make();
    // Pre-set to a non-null value, so a nullptr afterwards shows the call really wrote it.
    IWDFMemory* memory = reinterpret_cast<IWDFMemory*>(this);
    request->GetInputMemory(&memory);
    EXPECT_EQ(nullptr, memory);
    memory = reinterpret_cast<IWDFMemory*>(this);
    request->GetOutputMemory(&memory);
    EXPECT_EQ(nullptr, memory);
}

TEST_F(RequestFixture, AByteCountBeyondTheOutputIsReportedAndCut)
{
    auto request = make({}, 2);
    // 10 is more than the output length of 2, so the count is cut to 2 and one report is written.
    request->CompleteWithInformation(S_OK, 10);
    EXPECT_EQ(2u, request->completion().information);
    EXPECT_EQ(1u, reports.size());
}

TEST_F(RequestFixture, CancelOfACancelableRequestCallsOnCancelOnceOnTheCallingThread)
{
    auto request = make();
    request->MarkCancelable(callback.get());
    EXPECT_TRUE(request->isCancelable());
    // The second cancel finds the request already completed and does not call OnCancel again.
    request->cancel();
    request->cancel();
    EXPECT_EQ(1, callback->calls);
    EXPECT_EQ(std::this_thread::get_id(), callback->thread);
    ASSERT_TRUE(request->isCompleted());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), request->completion().status);
    EXPECT_TRUE(reports.empty());
}

TEST_F(RequestFixture, MarkCancelableAfterTheCancelCallsOnCancelBeforeItReturns)
{
    auto request = make();
    request->cancel();
    EXPECT_EQ(0, callback->calls);
    EXPECT_FALSE(request->isCompleted());
    request->MarkCancelable(callback.get());
    EXPECT_EQ(1, callback->calls);
    EXPECT_TRUE(request->isCompleted());
}

TEST_F(RequestFixture, UnmarkCancelableFailsOnceTheCancelHasStarted)
{
    auto request = make();
    request->MarkCancelable(callback.get());
    HRESULT during = S_OK;
    // The hook calls UnmarkCancelable from inside OnCancel, and the same call again after the
    // cancel has finished; both give ERROR_OPERATION_ABORTED.
    callback->during = [&](IWDFIoRequest* cancelled) { during = cancelled->UnmarkCancelable(); };
    request->cancel();
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), during);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), request->UnmarkCancelable());
}

TEST_F(RequestFixture, AnUnmarkedRequestIsNoLongerCancelled)
{
    auto request = make();
    request->MarkCancelable(callback.get());
    EXPECT_EQ(S_OK, request->UnmarkCancelable());
    // After the unmark, the cancel neither calls back nor completes the request, so the driver's
    // own Complete still decides the status.
    request->cancel();
    EXPECT_EQ(0, callback->calls);
    EXPECT_FALSE(request->isCompleted());
    request->Complete(S_OK);
    EXPECT_EQ(S_OK, request->completion().status);
}

TEST_F(RequestFixture, ACompletedRequestIsNotCancelledAndWaitsReturnAtOnce)
{
    auto request = make();
    request->MarkCancelable(callback.get());
    request->Complete(S_OK);
    EXPECT_FALSE(request->isCancelable());
    request->cancel();
    EXPECT_EQ(0, callback->calls);
    // A zero timeout returns true at once for a completed request.
    EXPECT_TRUE(request->waitFor(std::chrono::milliseconds(0)));
}

TEST_F(RequestFixture, TheFinishedCallbackRunsOnceWithTheLastReference)
{
    int finished = 0;
    // An empty diagnostics callback. The finished callback below drops the test's reference from
    // inside itself and must still run exactly once.
    HostRequest* raw = new HostRequest(1, {}, 0, {});
    // The only reference is the one the completing call drops.
    ComPtr<HostRequest> owner = ComPtr<HostRequest>::attach(raw);
    raw->setFinished(
        [&finished, &owner](HostRequest&)
        {
            ++finished;
            owner.reset();
        });
    raw->Complete(S_OK);
    EXPECT_EQ(1, finished);
    EXPECT_FALSE(owner);
}
