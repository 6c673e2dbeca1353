// One run at TRACE level with every output on, over a session-key query, a
// load of the stored key and a reset request: no output may carry the typed
// text, the derived key or either of them in hexadecimal.
#include "ConfigurationServiceTask.h"
#include "Configurator.h"
#include "NCryptPersistentAES256Key.h"
#include "SessionKeyDerivation.h"
#include "VantixSessionKeyCallback.h"

#include <trevalk/Logger.h>
#include <trevalk/LoggerLogChannels.h>

#include "EventLogRecords.h"
#include "HexText.h"
#include "KeyStoreTestSupport.h"
#include "PipeTestSupport.h"
#include "ScriptedTray.h"
#include "TempRegistry.h"

#include <Poco/AutoPtr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using trevalk::Logger;
using trevalk::test::bytesFromHex;
using trevalk::test::EventLogRecords;
using trevalk::test::hexFromBytes;
using trevalk::test::ScriptedTray;
using trevalk::test::TempRegistry;
using trevalk::windows::pcsc::ConfigurationServiceTask;
using trevalk::windows::pcsc::Configurator;
using trevalk::windows::pcsc::VantixSessionKeyCallback;

namespace
{
const char* const kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\trevalk Quenlor";
// A typed text that no log line has by chance.
const std::string kTyped = "917352";
// Its link key for "VTX-0001", worked out with Python's hashlib.pbkdf2_hmac.
const std::string kDerived = "1317D37AB15585B4EC2AB9279DD08462";

std::string withoutBlanks(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

/// Every form in which the secrets could show: as they are and in hex, with
/// and without blanks (compared in upper case).
std::vector<std::string> secretForms()
{
    std::vector<std::string> forms;
    for (const std::string& secret : {kTyped, kDerived})
    {
        forms.push_back(secret);
        forms.push_back(withoutBlanks(hexFromBytes(secret)));
        forms.push_back(hexFromBytes(secret));
    }
    // The derived bytes themselves, spaced as a dump would write them.
    forms.push_back(hexFromBytes(bytesFromHex<std::string>(kDerived)));
    return forms;
}

std::string leakIn(const std::string& output)
{
    const std::string text = upper(output);
    for (const std::string& form : secretForms())
    {
        if (text.find(form) != std::string::npos)
            return form;
    }
    return "";
}

} // namespace

TEST(SessionKeyLoggingTest, NoOutputCarriesKeyMaterialAtTraceLevel)
{
    ASSERT_EQ(kDerived, trevalk::windows::pcsc::deriveLinkKey(kTyped, "VTX-0001")) << "the test's own vector";
    TempRegistry registry;
    PipeTest::TempPipeDirectory pipes;
    KeyStoreTest::KeyStoreDirectory keys;
    EventLogRecords events;
    const std::string logFile = registry.path() + "/driver.log";
    registry.write(kKey, "LogLevel", "TRACE");
    registry.write(kKey, "LogFilter", "trevalk.Logger:TRACE");
    registry.write(kKey, "LogFile", logFile);
    Configurator::instance().initialize();
    Logger::setLogChannels(Logger::LogChannels::ALL);
    std::ostringstream console;
    std::streambuf* const previous = std::clog.rdbuf(console.rdbuf());

    Poco::AutoPtr<ConfigurationServiceTask> task(new ConfigurationServiceTask());
    {
        VantixSessionKeyCallback callback;
        ScriptedTray tray(ScriptedTray::typed(kTyped));
        EXPECT_EQ(kDerived, callback.syncSessionKey("VTX-0001"));
        EXPECT_EQ(kDerived, callback.loadSessionKey());
    }
    registry.write(kKey, "ForcedSessionKeyReset", "1");
    task->runServiceTask();
    Logger::setLogChannels(Logger::LogChannels::NONE);
    std::clog.rdbuf(previous);
    EXPECT_EQ("", registry.read(kKey, "ForcedSessionKeyReset")) << "the reset was done";
    EXPECT_THROW(VantixSessionKeyCallback().loadSessionKey(),
                 trevalk::Smartcard::NCryptPersistentAES256Key::KeyNotFoundException);

    std::ifstream in(logFile, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string syslog;
    for (const EventLogRecords::Record& record : events.records())
        syslog += record.text + "\n";

    // The run really went through every output.
    for (const std::string& text :
         {std::string("SessionKey :: from User Input"), std::string("SessionKey :: PBKDF2"),
          std::string("SessionKey :: from Key Store"), std::string("deleted session key from key store")})
    {
        EXPECT_NE(std::string::npos, file.find(text)) << text;
        EXPECT_NE(std::string::npos, console.str().find(text)) << text;
        EXPECT_NE(std::string::npos, syslog.find(text)) << text;
    }
    EXPECT_EQ("", leakIn(file)) << "log file";
    EXPECT_EQ("", leakIn(console.str())) << "console";
    EXPECT_EQ("", leakIn(syslog)) << "syslog";
}
