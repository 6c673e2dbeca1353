/*
 * Runs a fixed pool of threads that take posted requests from one shared queue in posting order
 * and hand each to the deliver callback. post() and the workers share the queue and the stopping
 * flag under one mutex. stop() sets the flag, takes what is still queued and joins the workers;
 * after that, post() refuses.
 */
#include "RequestDispatcher.h"

namespace trevalk::platform::framework
{
RequestDispatcher::RequestDispatcher(unsigned threads, Deliver deliver) : m_deliver(std::move(deliver))
{
    // A count of 0 still starts one worker.
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i)
        m_threads.emplace_back([this] { run(); });
}

RequestDispatcher::~RequestDispatcher()
{
    stop();
}

bool RequestDispatcher::post(com::ComPtr<HostRequest> request)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping)
            return false;
        m_queue.push_back(std::move(request));
    }
    m_posted.notify_one();
    return true;
}

std::vector<com::ComPtr<HostRequest>> RequestDispatcher::stop()
{
    std::vector<com::ComPtr<HostRequest>> left;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        // Requests still queued go back to the caller, so the workers exit without delivering
        // them.
        left.assign(m_queue.begin(), m_queue.end());
        m_queue.clear();
    }
    m_posted.notify_all();
    for (std::thread& thread : m_threads)
    {
        if (thread.joinable())
            thread.join();
    }
    // An emptied list makes a second stop(), such as the destructor's after an explicit one, join
    // nothing.
    m_threads.clear();
    return left;
}

void RequestDispatcher::run()
{
    for (;;)
    {
        com::ComPtr<HostRequest> request;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_posted.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            request = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Delivered with no lock held, so other workers can deliver at the same time and post() is
        // not blocked.
        m_deliver(request);
    }
}
} // namespace trevalk::platform::framework
