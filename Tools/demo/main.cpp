// The system's main job, as far as it reaches today: a simulated token enters
// range on a private BLE bus; the detector finds it, agrees on the link key
// (asking for the session key the token displays, as the tray program will ask
// the user), reports it; a card reader over the token powers the secure element
// and exchanges APDUs with it; the token leaves range and the detector reports
// that too. The reader driver that pcscd loads comes later.
#include "SimulatedToken.h"
#include "ViccProcess.h"
#include "VpcdBridge.h"
#include "sim/BusDirectory.h"

#include "Smartcard/CommandApdu.h"
#include "Smartcard/ResponseApdu.h"
#include "VantixDetector.h"
#include "VantixReaderConfig.h"
#include "VantixSmartcardReaderFactory.h"

#include <Poco/DigestEngine.h>
#include <Poco/HMACEngine.h>
#include <Poco/PBKDF2Engine.h>
#include <Poco/SHA2Engine.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using namespace trevalk;
using namespace trevalk::Smartcard;

namespace
{
using Bytes = std::vector<std::uint8_t>;

std::string hex(const std::string& bytes)
{
    std::string text;
    char pair[4];
    for (unsigned char b : bytes)
    {
        std::snprintf(pair, sizeof pair, "%02X ", b);
        text += pair;
    }
    return text;
}

// Poco's SHA-2 engine here has no block and digest size constants, which its
// HMAC engine needs.
struct Sha256Engine : Poco::SHA2Engine
{
    enum
    {
        BLOCK_SIZE = 64,
        DIGEST_SIZE = 32
    };
    Sha256Engine() : Poco::SHA2Engine(Poco::SHA2Engine::SHA_256) {}
};

/// Events of the detector, waited for by the demo.
class Events : public VantixDetector::Observer
{
public:
    void handleNewToken() override { post(mConnected); }
    void handleRemovedToken() override { post(mDisconnected); }

    bool waitConnected() { return wait(mConnected); }
    bool waitDisconnected() { return wait(mDisconnected); }

private:
    void post(int& counter)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++counter;
        mChanged.notify_all();
    }
    bool wait(int& counter)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        const bool happened = mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return counter > 0; });
        if (happened)
            --counter;
        return happened;
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    int mConnected = 0;
    int mDisconnected = 0;
};

/// Stands in for the driver's session-key callback: the stored key lives in an
/// owner-only file; a new key is derived from what the user types (here: what
/// the token displays) with PBKDF2-HMAC-SHA256 over the token's name.
class DemoSessionKeys : public VantixDetector::SessionKeyCallback
{
public:
    DemoSessionKeys(std::string keyFile, std::string typed)
        : mKeyFile(std::move(keyFile)), mTyped(std::move(typed))
    {
    }

    std::string loadSessionKey() override
    {
        std::ifstream in(mKeyFile);
        std::string key;
        std::getline(in, key);
        std::printf("  callback: stored link key %s\n", key.empty() ? "not found" : "loaded");
        return key;
    }

    std::string syncSessionKey(const std::string& name) override
    {
        std::printf("  callback: the token refused the stored key; the user types the key it shows\n");
        Poco::PBKDF2Engine<Poco::HMACEngine<Sha256Engine>> engine(name, 1024, 16);
        engine.update(mTyped);
        std::string key = Poco::DigestEngine::digestToHex(engine.digest());
        for (char& c : key)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Created owner-only from the start: no moment in which others may open it.
        trevalk::Simulator::writeFileAtomically(mKeyFile, key + "\n");
        std::printf("  callback: new link key derived and stored\n");
        return key;
    }

private:
    std::string mKeyFile;
    std::string mTyped;
};

void exchange(SmartcardReader::SmartcardConnection& connection, const char* what, const Bytes& command)
{
    const iso7816::CommandApdu apdu(command.data(), command.size());
    const iso7816::ResponseApdu response = connection.transceive(apdu);
    std::printf("  %-24s > %s\n  %-24s < %s\n", what, hex(apdu.serialize()).c_str(), "",
                hex(response.serialize()).c_str());
}
} // namespace

int main()
{
    std::printf("trevalk demo: a simulated BLE token used as a smart-card reader.\n"
                "The reader driver for pcscd and the tray program are not built yet; this is as\n"
                "far as the system reaches today: detector, session-key handshake and reader.\n\n");

    char folder[] = "/tmp/trevalk-demo-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    const std::string root = folder;
    const std::string bus = root + "/ble";
    ::mkdir(bus.c_str(), 0700);
    ::setenv("TREVALK_BLE_DIR", bus.c_str(), 1);

    int result = 0;
    try
    {
        std::unique_ptr<Simulator::VpcdBridge> bridge;
        std::unique_ptr<Simulator::ViccProcess> vicc;
        Simulator::SimulatedToken::Options options;
        options.busDirectory = bus;
        options.settings.keyFile = root + "/token-link.key";
        if (Simulator::ViccProcess::available())
        {
            bridge = std::make_unique<Simulator::VpcdBridge>();
            vicc = std::make_unique<Simulator::ViccProcess>(bridge->port());
            if (bridge->waitForCard(std::chrono::seconds(20)))
                options.secureElement = std::shared_ptr<Simulator::SecureElement>(bridge.get(), [](auto*) {});
        }
        std::printf("secure element: %s\n",
                    options.secureElement ? "vicc (ISO 7816 card emulator)" : "built-in card");
        Simulator::SimulatedToken token(options);
        token.start();
        const std::string shown = token.firmware().displayedKey();
        std::printf("token %s in range; it shows the session key %s\n\n", options.settings.bleName.c_str(),
                    shown.c_str());

        Poco::SharedPtr<Events> events(new Events);
        {
            VantixDetector detector;
            detector.addTokenObserver(events);
            detector.setSessionKeyCallback(new DemoSessionKeys(root + "/driver-link.key", shown));
            detector.start();
            std::printf("detector started\n");
            if (!events->waitConnected())
                throw std::runtime_error("the token was not found");
            std::printf("token connected and ready\n\n");

            {
                Poco::SharedPtr<SmartcardReader> reader =
                    VantixSmartcardReaderFactory::create(VantixReaderConfig(1));
                Poco::SharedPtr<SmartcardReader::SmartcardConnection> connection =
                    reader->connectToSmartcard();
                const iso7816::Atr atr = connection->reset();
                std::printf("card powered, answer-to-reset %s\n", hex(atr.serialize()).c_str());
                if (bridge)
                {
                    exchange(*connection, "GET CHALLENGE", {0x00, 0x84, 0x00, 0x00, 0x08});
                    exchange(*connection, "SELECT MF", {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});
                }
                else
                {
                    exchange(*connection, "SELECT application",
                             {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x74, 0x72, 0x65, 0x76, 0x61, 0x6C, 0x6B});
                    exchange(*connection, "SELECT EF.DIR", {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x2F, 0x00});
                    exchange(*connection, "READ BINARY", {0x00, 0xB0, 0x00, 0x00, 0x00});
                    exchange(*connection, "GET CHALLENGE", {0x00, 0x84, 0x00, 0x00, 0x08});
                }
                connection->close();
                std::printf("card connection closed\n\n");
            }

            token.peripheral().leaveRange();
            std::printf("token left range\n");
            if (!events->waitDisconnected())
                throw std::runtime_error("the token's departure was not reported");
            std::printf("token disconnected\n");
        }
        std::printf("\ndetector stopped; done.\n");
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "demo failed: %s\n", e.what());
        result = 1;
    }
    std::system(("rm -rf '" + root + "'").c_str());
    return result;
}
