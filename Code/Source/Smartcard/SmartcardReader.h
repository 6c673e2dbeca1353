// A smart-card reader with one slot, its card connection and transaction.
#pragma once

#include "Foundation/Closeable.h"
#include "Smartcard/Atr.h"
#include "Smartcard/CommandApdu.h"
#include "Smartcard/ResponseApdu.h"
#include <trevalk/Logger.h>

#include <Poco/SharedPtr.h>

namespace trevalk
{
namespace Smartcard
{

/// A card reader with one slot, as the reader driver sees it.
class SmartcardReader
{
public:
    /// What the slot holds: no card, or a card with its answer-to-reset. Each
    /// status owns its answer-to-reset: constructing, copying and assigning
    /// make a new Atr, never a second reference to another status's. A plain
    /// value, built and read on one thread.
    class SlotStatus
    {
    public:
        /// The card states.
        static constexpr int CARD_PRESENT = 0;
        static constexpr int NO_CARD = 1;

        /// No card (card state 1).
        SlotStatus();
        /// A card with this answer-to-reset (card state 0).
        explicit SlotStatus(iso7816::Atr atr);
        SlotStatus(const SlotStatus& other);
        SlotStatus& operator=(const SlotStatus& other);
        ~SlotStatus();

        /// A copy of the card's answer-to-reset. Throws NullPointerException
        /// "atr not set" when there is no card.
        iso7816::Atr getAtr() const;
        /// CARD_PRESENT or NO_CARD.
        int getCardState() const;

    private:
        Logger mLogger;
        int mCardState;
        Poco::SharedPtr<iso7816::Atr> mAtr;
    };

    /// An open connection to the card in the slot.
    class SmartcardConnection : public Closeable
    {
    public:
        /// Exclusive use of a connection, from its creation until it is closed.
        class Transaction : public Closeable
        {
        public:
            ~Transaction() override {}
            void close() override = 0;
            /// Answers for the connection, not for the transaction.
            bool isClosed() const override = 0;
            virtual iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) = 0;
        };

        ~SmartcardConnection() override {}
        void close() override = 0;
        bool isClosed() const override = 0;
        /// Power-cycles the card and returns its new answer-to-reset.
        virtual iso7816::Atr reset() = 0;
        /// Sends one command to the card and returns its response.
        virtual iso7816::ResponseApdu transceive(const iso7816::CommandApdu& command) = 0;
        /// The connection's status number.
        virtual int getSmartcardStatus() = 0;
        /// Opens a transaction; waits while another thread's transaction on
        /// this connection is open.
        virtual Poco::SharedPtr<Transaction> getTransaction() = 0;
    };

    /// What the slot holds now.
    virtual SlotStatus getSlotStatus() = 0;
    /// Opens a connection to the card in the slot.
    virtual Poco::SharedPtr<SmartcardConnection> connectToSmartcard() = 0;
    virtual ~SmartcardReader() {}
    /// A connection to the reader itself, without a card.
    virtual Poco::SharedPtr<SmartcardConnection> connectToReader() = 0;
};

} // namespace Smartcard
} // namespace trevalk
