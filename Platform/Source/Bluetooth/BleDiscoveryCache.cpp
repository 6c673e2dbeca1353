// A BLE device handle's discovery cache: what GattDiscovery found over the
// link, kept for the handle's life (attribute handles do not change while the
// device stays paired).
#include "BleDevice.h"

#include "BleResults.h"

#include <algorithm>

namespace trevalk
{
namespace platform
{
namespace ble
{

// ---- discovery -------------------------------------------------------------

GattDiscovery BleDevice::discovery()
{
    // Every exchange of this discovery object goes through transact, so it waits for a ready link
    // and resends a refused request as any other request does.
    return GattDiscovery([this](const Bytes& request, Bytes& response)
                         { return transact(request, response); });
}

// The cache lock is let go while discovery runs over the link. If another thread filled the cache
// in the meantime, its list is kept and this call's is dropped, so every caller sees one list. A
// failed discovery caches nothing, and the next call tries again.
HRESULT BleDevice::knownServices(std::vector<GattDiscovery::Service>& services)
{
    {
        std::lock_guard<std::mutex> guard(mCacheLock);
        if (mServicesKnown)
        {
            services = mServices;
            return S_OK;
        }
    }
    std::vector<GattDiscovery::Service> found;
    const HRESULT hr = discovery().services(found);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> guard(mCacheLock);
    if (!mServicesKnown)
    {
        mServices = found;
        mServicesKnown = true;
    }
    services = mServices;
    return S_OK;
}

// The service is found by its attribute handle in a copy of the cached services; a handle that no
// service has gives kNotFound.
HRESULT BleDevice::knownCharacteristics(USHORT serviceHandle,
                                        std::vector<GattDiscovery::Characteristic>& characteristics)
{
    std::vector<GattDiscovery::Service> services;
    const HRESULT listed = knownServices(services);
    if (FAILED(listed))
        return listed;
    auto service = std::find_if(services.begin(), services.end(),
                                [&](const GattDiscovery::Service& s)
                                { return s.service.AttributeHandle == serviceHandle; });
    if (service == services.end())
        return kNotFound;
    // characteristicsKnown comes from that copy. If another thread discovers in the meantime, both
    // run discovery, and the list cached first is the one returned below.
    if (service->characteristicsKnown)
    {
        characteristics = service->characteristics;
        return S_OK;
    }
    std::vector<GattDiscovery::Characteristic> found;
    const HRESULT hr = discovery().characteristics(*service, found);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> guard(mCacheLock);
    // Only the entry whose handle matches is filled in, and only when no thread cached it first.
    for (auto& cached : mServices)
    {
        if (cached.service.AttributeHandle != serviceHandle)
            continue;
        if (!cached.characteristicsKnown)
        {
            cached.characteristics = found;
            cached.characteristicsKnown = true;
        }
        characteristics = cached.characteristics;
    }
    return S_OK;
}

HRESULT BleDevice::services(std::vector<BTH_LE_GATT_SERVICE>& out)
{
    // Calls fail while the peripheral is out of range, cached results or not.
    const HRESULT ready = linkReady();
    if (FAILED(ready))
        return ready;
    std::vector<GattDiscovery::Service> services;
    const HRESULT hr = knownServices(services);
    if (FAILED(hr))
        return hr;
    // out is cleared only after every step has succeeded, so a failed call leaves the caller's
    // vector as it was.
    out.clear();
    for (const auto& s : services)
        out.push_back(s.service);
    return S_OK;
}

HRESULT BleDevice::characteristics(const BTH_LE_GATT_SERVICE* service,
                                   std::vector<BTH_LE_GATT_CHARACTERISTIC>& out)
{
    const HRESULT ready = linkReady();
    if (FAILED(ready))
        return ready;
    // With no service given, the handle stays 0 until a service whose 128-bit UUID equals mService
    // is found; services with short UUIDs are skipped. 0 is not a valid ATT attribute handle, so
    // it can mean "not found".
    USHORT serviceHandle = 0;
    if (service != nullptr)
    {
        serviceHandle = service->AttributeHandle;
    }
    else
    {
        std::vector<GattDiscovery::Service> services;
        const HRESULT hr = knownServices(services);
        if (FAILED(hr))
            return hr;
        for (const auto& s : services)
            if (!s.service.ServiceUuid.IsShortUuid && s.service.ServiceUuid.Value.LongUuid == mService)
            {
                serviceHandle = s.service.AttributeHandle;
                break;
            }
        if (serviceHandle == 0)
            return kNotFound;
    }
    std::vector<GattDiscovery::Characteristic> entries;
    const HRESULT hr = knownCharacteristics(serviceHandle, entries);
    if (FAILED(hr))
        return hr;
    out.clear();
    for (const auto& e : entries)
        out.push_back(e.characteristic);
    return S_OK;
}

HRESULT BleDevice::descriptors(const BTH_LE_GATT_CHARACTERISTIC& characteristic,
                               std::vector<BTH_LE_GATT_DESCRIPTOR>& out)
{
    const HRESULT ready = linkReady();
    if (FAILED(ready))
        return ready;
    std::vector<GattDiscovery::Characteristic> entries;
    HRESULT hr = knownCharacteristics(characteristic.ServiceHandle, entries);
    if (FAILED(hr))
        return hr;
    // The characteristic is matched by its own attribute handle within the characteristics of its
    // ServiceHandle, taken from a copy of the cache.
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const GattDiscovery::Characteristic& e)
                              { return e.characteristic.AttributeHandle == characteristic.AttributeHandle; });
    if (entry == entries.end())
        return kNotFound;
    if (entry->descriptorsKnown)
    {
        out = entry->descriptors;
        return S_OK;
    }
    std::vector<BTH_LE_GATT_DESCRIPTOR> found;
    hr = discovery().descriptors(*entry, found);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> guard(mCacheLock);
    // Marks the matching characteristic under the matching service, unless another thread already
    // cached its descriptors.
    for (auto& s : mServices)
        for (auto& c : s.characteristics)
            if (s.service.AttributeHandle == characteristic.ServiceHandle &&
                c.characteristic.AttributeHandle == characteristic.AttributeHandle && !c.descriptorsKnown)
            {
                c.descriptors = found;
                c.descriptorsKnown = true;
            }
    // Returns this call's discovered list, even when another thread's list was cached first.
    out = found;
    return S_OK;
}

} // namespace ble
} // namespace platform
} // namespace trevalk
