#include "LinkLosses.h"

#include <algorithm>
#include <map>

namespace trevalk
{
namespace platform
{
namespace bus
{

namespace
{
struct Records
{
    std::mutex lock;
    std::map<std::string, std::shared_ptr<LinkRecord>> byAddress;
};

// Never destroyed: a receive thread may record a loss while the process exits.
Records& records()
{
    static Records* instance = new Records();
    return *instance;
}
} // namespace

std::uint64_t LinkRecord::tick() noexcept
{
    std::lock_guard<std::mutex> guard(mLock);
    return ++mClock;
}

bool LinkRecord::linkLost(std::uint64_t latestRequest) noexcept
{
    std::lock_guard<std::mutex> guard(mLock);
    if (latestRequest <= mRetiredThrough)
        return false;
    mNewestLoss = std::max(mNewestLoss, latestRequest);
    return true;
}

std::uint64_t LinkRecord::now() const noexcept
{
    std::lock_guard<std::mutex> guard(mLock);
    return mClock;
}

bool LinkRecord::lossNoted() const noexcept
{
    std::lock_guard<std::mutex> guard(mLock);
    return mNewestLoss != 0;
}

bool LinkRecord::takeLoss() noexcept
{
    std::lock_guard<std::mutex> guard(mLock);
    const bool noted = mNewestLoss != 0;
    mNewestLoss = 0;
    return noted;
}

void LinkRecord::retire(std::uint64_t through) noexcept
{
    std::lock_guard<std::mutex> guard(mLock);
    mRetiredThrough = std::max(mRetiredThrough, through);
    // A link whose latest request took its tick after the reading looked,
    // and which is lost already, was not covered by it.
    if (mNewestLoss <= mRetiredThrough)
        mNewestLoss = 0;
}

std::shared_ptr<LinkRecord> linkRecord(const std::string& address)
{
    Records& all = records();
    std::lock_guard<std::mutex> guard(all.lock);
    std::shared_ptr<LinkRecord>& record = all.byAddress[address];
    if (!record)
        record = std::make_shared<LinkRecord>();
    return record;
}

std::shared_ptr<LinkRecord> existingLinkRecord(const std::string& address) noexcept
{
    Records& all = records();
    std::lock_guard<std::mutex> guard(all.lock);
    const auto found = all.byAddress.find(address);
    return found == all.byAddress.end() ? nullptr : found->second;
}

} // namespace bus
} // namespace platform
} // namespace trevalk
