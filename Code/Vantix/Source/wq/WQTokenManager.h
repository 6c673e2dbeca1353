// The token library's registry of discovered tokens, its peripherals and the
// delegate through which it reports discoveries and asks for session keys.
#pragma once

#include <string>

namespace trevalk
{
namespace Smartcard
{
namespace Vantix
{

class WQTokenManager
{
public:
    /// A discovered token: its BLE name (also its identity), address and
    /// connection state, with the objects that hear when that state changes.
    class WQTokenPeripheral
    {
    public:
        class Delegate
        {
        public:
            virtual ~Delegate() {}
            /// The peripheral's connection state was set (changed or not).
            virtual void didChangeState(WQTokenPeripheral& peripheral) = 0;
        };

        virtual ~WQTokenPeripheral() {}
        virtual std::string name() const = 0;
        /// Six pairs of upper-case hexadecimal digits separated by ":".
        virtual std::string mac() const = 0;
        virtual bool isConnected() const = 0;
        /// Appends delegate (duplicates allowed); not owned.
        virtual void addDelegate(Delegate* delegate) = 0;
        /// Removes every occurrence of delegate; once it returns, delegate is
        /// not called any more.
        virtual void removeDelegate(Delegate* delegate) = 0;
    };

    /// What the manager reports and asks. Implemented by the detector task.
    class Delegate
    {
    public:
        /// A peripheral with a new name; set connect to keep it.
        virtual void didDiscover(WQTokenPeripheral& peripheral, bool& connect) = 0;
        virtual void didConnected(WQTokenPeripheral& peripheral) = 0;
        virtual void didDisconnected(WQTokenPeripheral& peripheral) = 0;
        /// Fills key with the stored link key text (empty when none).
        virtual void willLoadSK(WQTokenPeripheral& peripheral, std::string& key) = 0;
        /// Fills key with a new link key text; false stops the handshake.
        virtual bool willSyncSK(WQTokenPeripheral& peripheral, std::string& key) = 0;
        /// status: 0 confirmed, 1 not confirmed, 2 wrong format of the key.
        virtual void didConfirmSyncSK(WQTokenPeripheral& peripheral, int& status) = 0;

    protected:
        ~Delegate() {}
    };
};

} // namespace Vantix
} // namespace Smartcard
} // namespace trevalk
