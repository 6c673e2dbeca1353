// The pool of threads on which the host delivers requests to the driver.
#pragma once

#include "HostRequest.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace trevalk::platform::framework
{
/// Delivers posted requests on a fixed number of threads, several at a time
/// (parallel dispatch), in the order they were posted.
class RequestDispatcher
{
public:
    using Deliver = std::function<void(const com::ComPtr<HostRequest>&)>;

    /// Starts the threads (at least one).
    RequestDispatcher(unsigned threads, Deliver deliver);
    /// stop(); the requests not delivered are dropped.
    ~RequestDispatcher();

    /// Queues a request; false once stop() has begun.
    bool post(com::ComPtr<HostRequest> request);
    /// Takes no more requests, waits for the deliveries under way to return and
    /// joins the threads; returns the queued requests that were not delivered.
    std::vector<com::ComPtr<HostRequest>> stop();

private:
    void run();

    const Deliver m_deliver;
    std::mutex m_lock;
    std::condition_variable m_posted;
    std::deque<com::ComPtr<HostRequest>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
} // namespace trevalk::platform::framework
