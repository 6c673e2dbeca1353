/*
 * Implements SlotStatus: a card state plus an answer-to-reset held through a SharedPtr, null when
 * there is no card. copyOf gives every copy and assignment a freshly allocated Atr. getAtr refuses
 * the null case.
 */
#include "Smartcard/SmartcardReader.h"

#include <trevalk/Exception.h>
#include <trevalk/Log.h>

namespace trevalk
{
namespace Smartcard
{

namespace
{
const char* const LOGGER_NAME = "trevalk.Smartcard.Reader";

// A null pointer stays null; otherwise a new Atr is copied from the pointed-to one.
Poco::SharedPtr<iso7816::Atr> copyOf(const Poco::SharedPtr<iso7816::Atr>& atr)
{
    return atr.isNull() ? Poco::SharedPtr<iso7816::Atr>()
                        : Poco::SharedPtr<iso7816::Atr>(new iso7816::Atr(*atr));
}
} // namespace

// mAtr stays null, so getAtr throws for this status.
SmartcardReader::SlotStatus::SlotStatus() : mLogger(LOGGER_NAME), mCardState(NO_CARD)
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::SmartcardReader::SlotStatus::SlotStatus");
}

SmartcardReader::SlotStatus::SlotStatus(iso7816::Atr atr)
    : mLogger(LOGGER_NAME), mCardState(CARD_PRESENT), mAtr(new iso7816::Atr(atr))
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::SmartcardReader::SlotStatus::SlotStatus");
}

SmartcardReader::SlotStatus::SlotStatus(const SlotStatus& other)
    : mLogger(other.mLogger), mCardState(other.mCardState), mAtr(copyOf(other.mAtr))
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::SmartcardReader::SlotStatus::SlotStatus");
}

SmartcardReader::SlotStatus& SmartcardReader::SlotStatus::operator=(const SlotStatus& other)
{
    if (this == &other)
        return *this;
    // mLogger is not assigned; every constructor names the same logger, so the one kept is
    // equivalent.
    mAtr = copyOf(other.mAtr);
    mCardState = other.mCardState;
    return *this;
}

SmartcardReader::SlotStatus::~SlotStatus() {}

iso7816::Atr SmartcardReader::SlotStatus::getAtr() const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::SmartcardReader::SlotStatus::getAtr");
    if (mAtr.isNull())
        TREVALK_THROW(mLogger, 7, trevalk::NullPointerException, "NullPointerException", "atr not set");
    // Returns a further copy, so changes to the result never reach mAtr.
    TREVALK_RETURN(mLogger, "iso7816::Atr", iso7816::Atr(*mAtr));
}

int SmartcardReader::SlotStatus::getCardState() const
{
    TREVALK_METHOD_TRACER(mLogger, "trevalk::Smartcard::SmartcardReader::SlotStatus::getCardState");
    TREVALK_RETURN(mLogger, "int", mCardState);
}

} // namespace Smartcard
} // namespace trevalk
