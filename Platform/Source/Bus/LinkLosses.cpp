#include "LinkLosses.h"

#include <mutex>
#include <set>

namespace trevalk
{
namespace platform
{
namespace bus
{

namespace
{
struct Losses
{
    std::mutex lock;
    std::set<std::string> addresses;
};

// Never destroyed: a receive thread may record a loss while the process exits.
Losses& losses()
{
    static Losses* instance = new Losses();
    return *instance;
}
} // namespace

void noteLinkLost(const std::string& address)
{
    Losses& all = losses();
    std::lock_guard<std::mutex> guard(all.lock);
    all.addresses.insert(address);
}

bool linkLossNoted(const std::string& address)
{
    Losses& all = losses();
    std::lock_guard<std::mutex> guard(all.lock);
    return all.addresses.count(address) != 0;
}

bool takeLinkLoss(const std::string& address)
{
    Losses& all = losses();
    std::lock_guard<std::mutex> guard(all.lock);
    return all.addresses.erase(address) != 0;
}

} // namespace bus
} // namespace platform
} // namespace trevalk
