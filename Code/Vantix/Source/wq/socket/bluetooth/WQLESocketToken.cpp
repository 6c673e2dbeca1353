#include "wq/socket/bluetooth/WQLESocketToken.h"

#include "wq/WQTokenPeripheralImpl.h"
#include "wq/socket/bluetooth/WQBluetoothWrapper.h"
#include "wq/socket/bluetooth/WQLECodec.h"
#include <trevalk/Log.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <list>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{
namespace Bluetooth
{

namespace
{
bool isLongUuid(const BTH_LE_UUID& uuid, const GUID& guid)
{
    return !uuid.IsShortUuid && uuid.Value.LongUuid == guid;
}

/// The chunk at index of the message as the log may show it (a clear
/// secure-session frame with its digest masked).
std::string loggableChunk(Codec::WQLECodec& codec, const std::vector<std::uint8_t>& message,
                          std::size_t index)
{
    std::list<std::vector<std::uint8_t>> chunks;
    if (!codec.encodeFrames(maskKeyMaterial(message), chunks, WQLESocketToken::kChunkSize) ||
        index >= chunks.size())
        return std::string();
    return bytesToHex(*std::next(chunks.begin(), static_cast<std::ptrdiff_t>(index)));
}
} // namespace

WQLESocketToken::WQLESocketToken(WQTokenPeripheralImpl& peripheral)
    : mLogger("trevalk.Smartcard.Reader.WQLESocketToken"), mWrapper(std::make_shared<WQBluetoothWrapper>()),
      mCodec(std::make_shared<Codec::WQLECodec>()), mPeripheral(&peripheral), mListening(true),
      mReceiveEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)), mReplyEnded(false)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketToken::WQLESocketToken");
    mPeripheral->addDelegate(this);
}

WQLESocketToken::~WQLESocketToken()
{
    TREVALK_METHOD_TRACER(mLogger,
                          "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketToken::~WQLESocketToken");
    stopListening();
    // Only now: a notification that was being handled has finished with it.
    if (mReceiveEvent != nullptr)
        CloseHandle(mReceiveEvent);
}

void WQLESocketToken::stopListening()
{
    if (!mListening)
        return;
    mListening = false;
    mPeripheral->removeDelegate(this);
    if (mWrapper->isOpen())
        mWrapper->close();
}

bool WQLESocketToken::failOpen(const std::string& text)
{
    TREVALK_LOG(mLogger, 3, text);
    TREVALK_LOG_RETURN(mLogger, "bool", false);
    return false;
}

bool WQLESocketToken::open()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketToken::open");
    mNotifyCharacteristic.reset();
    mWriteCharacteristic.reset();

    const std::string path = mPeripheral->devicePath();
    if (!mWrapper->open(path))
        return failOpen("Error create  device file ( " + path + " )");

    std::vector<BTH_LE_GATT_SERVICE> services;
    if (!mWrapper->getServices(services))
        return failOpen("Can't read service list");
    std::cout << "Service(s):" << std::endl;
    for (const BTH_LE_GATT_SERVICE& service : services)
        std::cout << " " << uuidToString(service.ServiceUuid) << std::endl;
    const BTH_LE_GATT_SERVICE* tokenService = nullptr;
    for (const BTH_LE_GATT_SERVICE& service : services)
    {
        if (isLongUuid(service.ServiceUuid, kTokenServiceUuid))
        {
            tokenService = &service;
            break;
        }
    }
    if (tokenService == nullptr || tokenService->AttributeHandle == 0)
        return failOpen("TVWQToken service not found!");
    std::cout << "TVWQToken service found" << std::endl;

    std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics;
    if (!mWrapper->getCharacteristics(*tokenService, characteristics))
        return failOpen("Can't read characteristics list");
    std::cout << "Characteristic(s):" << std::endl;
    for (const BTH_LE_GATT_CHARACTERISTIC& characteristic : characteristics)
    {
        std::cout << " " << uuidToString(characteristic.CharacteristicUuid) << std::endl;
        if (isLongUuid(characteristic.CharacteristicUuid, kTokenWriteUuid))
            mWriteCharacteristic = std::make_shared<BTH_LE_GATT_CHARACTERISTIC>(characteristic);
        if (isLongUuid(characteristic.CharacteristicUuid, kTokenNotifyUuid))
            mNotifyCharacteristic = std::make_shared<BTH_LE_GATT_CHARACTERISTIC>(characteristic);
    }
    if (!mWriteCharacteristic || !mNotifyCharacteristic || !mNotifyCharacteristic->IsNotifiable ||
        !mWriteCharacteristic->IsWritable)
        return failOpen("Error! Not found necessary characteristic or set unknown propertys");

    const std::string notifyUuid = uuidToString(mNotifyCharacteristic->CharacteristicUuid);
    std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors;
    if (!mWrapper->getDescriptors(*mNotifyCharacteristic, descriptors) || descriptors.empty())
        return failOpen("Error read descriptor from characteristic UUID(" + notifyUuid + ")");

    if (!mWrapper->registerEvent(*mNotifyCharacteristic,
                                 [this](BTH_LE_GATT_CHARACTERISTIC characteristic, const Bytes& value)
                                 { onNotification(characteristic, value); }))
        return failOpen("Error register event for characteristic UUID(" + notifyUuid + ")");

    BTH_LE_GATT_DESCRIPTOR_VALUE subscription{};
    subscription.DescriptorType = ClientCharacteristicConfiguration;
    subscription.ClientCharacteristicConfiguration.IsSubscribeToNotification = TRUE;
    if (!mWrapper->setDescriptorValue(descriptors.front(), subscription))
        return failOpen("Error set descriptor value for characteristic UUID(" + notifyUuid + ")");

    TREVALK_LOG_RETURN(mLogger, "bool", true);
    return true;
}

bool WQLESocketToken::isOpen()
{
    return mWrapper->isOpen();
}

bool WQLESocketToken::close()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketToken::close");
    TREVALK_RETURN(mLogger, "bool", mWrapper->close());
}

bool WQLESocketToken::send(const Bytes& message)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketToken::send");
    {
        // A reply cut off half-way (a lost chunk, a reply given up on) would
        // otherwise make the decoder refuse the first chunk of the next one.
        std::lock_guard<std::mutex> decoding(mDecodeLock);
        mCodec->reset();
        std::lock_guard<std::mutex> receiving(mReceiveLock);
        mReceiveBuffer.clear();
        mReplyEnded = false;
        mReplyBegan.reset();
        ResetEvent(mReceiveEvent);
    }

    std::list<Bytes> chunks;
    if (!mCodec->encodeFrames(message, chunks, kChunkSize))
    {
        TREVALK_LOG(mLogger, 3, "Error encode frame: " + bytesToHex(maskKeyMaterial(message)));
        TREVALK_LOG_RETURN(mLogger, "bool", false);
        return false;
    }
    std::size_t index = 0;
    for (const Bytes& chunk : chunks)
    {
        if (!mWriteCharacteristic || !mWrapper->writeCharacteristic(*mWriteCharacteristic, chunk))
        {
            TREVALK_LOG(mLogger, 3,
                        "Error write data to characteristic: " + loggableChunk(*mCodec, message, index));
            TREVALK_LOG_RETURN(mLogger, "bool", false);
            return false;
        }
        ++index;
    }
    TREVALK_LOG_RETURN(mLogger, "bool", true);
    return true;
}

bool WQLESocketToken::receive(Bytes& message, std::uint32_t timeoutMs)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketToken::receive");
    std::optional<ULONGLONG> deadline;
    if (timeoutMs != INFINITE)
        deadline = GetTickCount64() + timeoutMs;
    for (;;)
    {
        DWORD slice = INFINITE;
        {
            std::lock_guard<std::mutex> receiving(mReceiveLock);
            slice = waitSlice(deadline, GetTickCount64());
        }
        const DWORD waited = WaitForSingleObject(mReceiveEvent, slice);
        bool restTooLate = false;
        {
            std::lock_guard<std::mutex> receiving(mReceiveLock);
            if (!mReceiveBuffer.empty())
            {
                message = mReceiveBuffer;
                TREVALK_LOG_RETURN(mLogger, "bool", true);
                return true;
            }
            if (mReplyEnded || (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT))
            {
                TREVALK_LOG_RETURN(mLogger, "bool", false);
                return false;
            }
            if (waited == WAIT_OBJECT_0)
            {
                // Chunk 0 of the reply came: from now on the wait is bounded
                // by the rest of the reply as well.
                ResetEvent(mReceiveEvent);
                continue;
            }
            const ULONGLONG now = GetTickCount64();
            restTooLate = mReplyBegan && now - *mReplyBegan >= kReplyCompletionMs;
            if (!restTooLate && deadline && now >= *deadline)
            {
                TREVALK_LOG_RETURN(mLogger, "bool", false);
                return false;
            }
        }
        if (restTooLate)
            break;
    }

    // A reply cut short (a lost chunk, the token gone quiet half-way) would
    // otherwise hold the caller for ever, and transmit without any limit.
    std::lock_guard<std::mutex> decoding(mDecodeLock);
    {
        std::lock_guard<std::mutex> receiving(mReceiveLock);
        if (!mReceiveBuffer.empty())
        {
            message = mReceiveBuffer;
            TREVALK_LOG_RETURN(mLogger, "bool", true);
            return true;
        }
    }
    TREVALK_LOG(mLogger, 3,
                "Error receive frame: reply not complete within " +
                    std::to_string(kReplyCompletionMs / 1000) + " seconds");
    endReply(false);
    TREVALK_LOG_RETURN(mLogger, "bool", false);
    return false;
}

DWORD WQLESocketToken::waitSlice(const std::optional<ULONGLONG>& deadline, ULONGLONG now) const
{
    DWORD slice = INFINITE;
    const auto bound = [&](ULONGLONG end)
    {
        const ULONGLONG left = end > now ? end - now : 0;
        slice = std::min<ULONGLONG>(slice, std::min<ULONGLONG>(left, INFINITE - 1));
    };
    if (deadline)
        bound(*deadline);
    if (mReplyBegan)
        bound(*mReplyBegan + kReplyCompletionMs);
    return slice;
}

void WQLESocketToken::endReply(bool dropMessage)
{
    mCodec->reset();
    std::lock_guard<std::mutex> receiving(mReceiveLock);
    if (dropMessage)
        mReceiveBuffer.clear();
    mReplyEnded = true;
    mReplyBegan.reset();
    SetEvent(mReceiveEvent);
}

void WQLESocketToken::didChangeState(WQTokenPeripheral& peripheral)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketToken::didChangeState");
    if (peripheral.isConnected())
        return;
    // The reply, or the rest of one in progress, is not coming over this link.
    std::lock_guard<std::mutex> decoding(mDecodeLock);
    endReply(false);
}

void WQLESocketToken::onNotification(const BTH_LE_GATT_CHARACTERISTIC& characteristic, const Bytes& value)
{
    // This runs on the system's notification thread, which must never see an
    // exception of ours.
    try
    {
        onValueChanged(characteristic, value);
    }
    catch (...)
    {
        try
        {
            TREVALK_LOG(mLogger, 3, "Error handle notification" + trevalk::currentExceptionSuffix());
            // The reply is lost: the waiting receive ends now, without a
            // message, rather than at its time-out (or never, for transmit).
            std::lock_guard<std::mutex> decoding(mDecodeLock);
            endReply(true);
        }
        catch (...)
        {
        }
    }
}

void WQLESocketToken::onValueChanged(BTH_LE_GATT_CHARACTERISTIC, const Bytes& value)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketToken::onValueChanged");
    // Decoding and delivering form one step, so that send's reset of the
    // decoder falls before or after a whole notification.
    std::lock_guard<std::mutex> decoding(mDecodeLock);
    Bytes message;
    if (!mCodec->decode(value, message))
    {
        TREVALK_LOG(mLogger, 3, "Error decode frame: " + bytesToHex(value));
        // The reply that this chunk belonged to is lost with it: the waiting
        // receive ends now rather than at its time-out (never, for transmit),
        // and the decoder starts afresh with the next reply.
        endReply(false);
        return;
    }
    if (!message.empty())
    {
        deliver(message);
        return;
    }
    if (mCodec->collecting() && value.front() == 0)
    {
        // Chunk 0 of a longer reply: the rest is bounded from now on.
        std::lock_guard<std::mutex> receiving(mReceiveLock);
        mReplyBegan = GetTickCount64();
        SetEvent(mReceiveEvent);
    }
}

void WQLESocketToken::deliver(const Bytes& message)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::Vantix::Bluetooth::WQLESocketToken::deliver");
    std::lock_guard<std::mutex> receiving(mReceiveLock);
    mReceiveBuffer = message;
    mReplyBegan.reset();
    // A message that did not decrypt is delivered empty: no reply will come.
    if (message.empty())
        mReplyEnded = true;
    SetEvent(mReceiveEvent);
}

} // namespace Bluetooth
} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
