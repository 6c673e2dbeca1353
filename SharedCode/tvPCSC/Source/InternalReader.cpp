#include "InternalReader.h"

#include "Configurator.h"
#include "VantixSmartcardReaderFactory.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

#include <memory>

namespace trevalk
{
namespace windows
{
namespace pcsc
{

using Smartcard::SmartcardReader;
using Smartcard::iso7816::Atr;

namespace
{
// The instance's holder: created on first use and never destroyed. The
// reader's connection is closed (the card powered off over the link) only by
// the driver's own teardown; a process that exits without it lets go of the
// token without talking to it. A destructor run at exit would close the
// connection after the crypto library's exit-time cleanup, or beside driver
// threads that still run, and crash the exiting process.
struct Holder
{
    std::mutex mutex;
    std::unique_ptr<InternalReader> reader;
};

Holder& holder()
{
    static Holder* instance = new Holder();
    return *instance;
}
} // namespace

InternalReader* InternalReader::instance()
{
    Holder& h = holder();
    std::lock_guard<std::mutex> guard(h.mutex);
    if (!h.reader)
        h.reader.reset(new InternalReader());
    return h.reader.get();
}

InternalReader::InternalReader() : mLogger("trevalk.pcsc.KW7R")
{
    startStandbyDetector();
}

InternalReader::~InternalReader()
{
    stopStandbyDetector();
}

bool InternalReader::connected() const
{
    return !mConnection.isNull() && !mConnection->isClosed();
}

void InternalReader::requireConnected() const
{
    if (!connected())
        TREVALK_THROW(mLogger, 3, trevalk::Exception, "Exception", "not connected");
}

Atr InternalReader::applyForcedAtr(const Atr& atr)
{
    const std::string forced = Configurator::instance().getForcedAtr();
    if (forced.empty())
        return atr;
    return Atr::Create(forced);
}

Atr InternalReader::connect(Poco::SharedPtr<Smartcard::VantixReaderConfig> config)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::InternalReader::connect");
    std::lock_guard<std::recursive_mutex> guard(mLock);
    if (connected())
        TREVALK_THROW(mLogger, 3, trevalk::Exception, "Exception", "already connected");
    mReader = nullptr;
    mCardAtr.reset();
    if (config.isNull())
        TREVALK_THROW(mLogger, 7, trevalk::InvalidParameterException, "trevalk::InvalidParameterException",
                      "unexpected reader configuration type");

    mReader = Smartcard::VantixSmartcardReaderFactory::create(Smartcard::VantixReaderConfig(*config));
    try
    {
        mConnection = mReader->connectToSmartcard();
    }
    catch (...)
    {
        TREVALK_LOG(mLogger, 3, "connect to smartcard failed" + currentExceptionSuffix());
        // A reader without a connection serves nothing, but it keeps the
        // token it took, and with it the token's link: held here, in an
        // object that outlives the driver, the token would be destroyed by a
        // later driver of the process, after the token manager has let go of
        // the peripheral under that link.
        mReader = nullptr;
        throw;
    }
    const Atr atr = applyForcedAtr(resetCard());
    TREVALK_LOG_RETURN(mLogger, "Atr", atr);
    return atr;
}

Atr InternalReader::resetCard()
{
    mCardAtr.reset();
    const Atr atr = mConnection->reset();
    mCardAtr.emplace(atr);
    return atr;
}

void InternalReader::disconnect()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::InternalReader::disconnect");
    std::lock_guard<std::recursive_mutex> guard(mLock);
    requireConnected();
    // The connection and the reader are dropped whatever close does: a
    // connection kept after a failed close would refuse every later connect
    // as "already connected" while the card can no longer be reached.
    Poco::SharedPtr<SmartcardReader::SmartcardConnection> connection;
    connection.swap(mConnection);
    Poco::SharedPtr<SmartcardReader> reader;
    reader.swap(mReader);
    mCardAtr.reset();
    try
    {
        connection->close();
    }
    catch (...)
    {
        TREVALK_LOG(mLogger, 3, "close of smartcard connection failed" + currentExceptionSuffix());
        throw;
    }
    TREVALK_LOG_RETURN_VOID(mLogger);
}

void InternalReader::release()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::InternalReader::release");
    std::lock_guard<std::recursive_mutex> guard(mLock);
    if (connected())
    {
        try
        {
            disconnect();
        }
        catch (...)
        {
            // Logged by disconnect, which has dropped both all the same.
        }
    }
    // A connection left closed by a failed reset, and the reader it came
    // from, still hold the token: they go now, while the token's peripheral
    // is still there for the token's link to let go of.
    mConnection = nullptr;
    mReader = nullptr;
    mCardAtr.reset();
    TREVALK_LOG_RETURN_VOID(mLogger);
}

bool InternalReader::isConnected()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::InternalReader::isConnected");
    std::lock_guard<std::recursive_mutex> guard(mLock);
    TREVALK_RETURN(mLogger, "bool", connected());
}

SmartcardReader::SlotStatus InternalReader::getSlotStatus()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::InternalReader::getSlotStatus");
    const SmartcardReader::SlotStatus status = [this]
    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        // The reader's own slot status powers the card on, which would reset
        // it under the open connection; the connection's answer is kept instead.
        const SmartcardReader::SlotStatus read = !connected() ? mReader->getSlotStatus()
                                                 : mCardAtr   ? SmartcardReader::SlotStatus(*mCardAtr)
                                                              : SmartcardReader::SlotStatus();
        if (read.getCardState() != SmartcardReader::SlotStatus::CARD_PRESENT)
            return read;
        const std::string forced = Configurator::instance().getForcedAtr();
        if (forced.empty())
            return read;
        return SmartcardReader::SlotStatus(Atr::Create(forced));
    }();
    // A slot status shows as its card state.
    TREVALK_LOG(mLogger, 8, returnLine("SmartcardReader::SlotStatus", "status", status.getCardState()));
    return status;
}

Atr InternalReader::reset()
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::InternalReader::reset");
    std::lock_guard<std::recursive_mutex> guard(mLock);
    requireConnected();
    const Atr atr = applyForcedAtr(resetCard());
    TREVALK_LOG_RETURN(mLogger, "Atr", atr);
    return atr;
}

Smartcard::iso7816::ResponseApdu InternalReader::transceive(const Smartcard::iso7816::CommandApdu& command)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::windows::pcsc::InternalReader::transceive");
    std::lock_guard<std::recursive_mutex> guard(mLock);
    requireConnected();
    TREVALK_RETURN(mLogger, "Smartcard::iso7816::ResponseApdu", mConnection->transceive(command));
}

void InternalReader::startStandbyDetector()
{
    TREVALK_LOG(mLogger, 7, "start standby detector");
}

void InternalReader::stopStandbyDetector()
{
    TREVALK_LOG(mLogger, 7, "stop standby detector");
}

} // namespace pcsc
} // namespace windows
} // namespace trevalk
