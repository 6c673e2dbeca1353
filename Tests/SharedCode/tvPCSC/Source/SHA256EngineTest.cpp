/*
 * Checks that SHA256Engine gives the 32-byte digest of "abc", that reset discards input already
 * fed, and that it can serve as Poco::HMACEngine's hash.
 */
#include "SHA256Engine.h"

#include <gtest/gtest.h>

#include <Poco/HMACEngine.h>

using trevalk::windows::pcsc::SHA256Engine;

TEST(SHA256EngineTest, GivesSha256AndHmacSha256)
{
    SHA256Engine engine;
    EXPECT_EQ(32u, engine.digestLength());
    engine.update("abc");
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              Poco::DigestEngine::digestToHex(engine.digest()));
    // "ab" is fed and then reset, so the second digest of "abc" matches only if reset discarded
    // it.
    engine.update("ab");
    engine.reset();
    engine.update("abc");
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              Poco::DigestEngine::digestToHex(engine.digest()))
        << "reset drops what came before";

    // RFC 4231, test case 2.
    Poco::HMACEngine<SHA256Engine> hmac("Jefe");
    // The key "Jefe" and this message must give the expected HMAC-SHA256 value.
    hmac.update("what do ya want for nothing?");
    EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
              Poco::DigestEngine::digestToHex(hmac.digest()));
}
