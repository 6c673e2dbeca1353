// The pure pieces of the token link beside baselines: the chunk codec, the
// command frames, the link cipher beside raw OpenSSL, PBKDF2 beside OpenSSL's,
// and a disabled log call and method tracer beside an empty call.
#include "RatioReporter.h"

#include "Smartcard/CommandApdu.h"
#include "Smartcard/ResponseApdu.h"
#include "TokenWire.h"
#include "wq/device/private/WQEncryptionImpl.h"
#include "wq/device/private/WQTokenCommand.h"
#include "wq/socket/bluetooth/WQLECodec.h"
#include <trevalk/Log.h>
#include <trevalk/Logger.h>
#include <trevalk/MethodTracer.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <Poco/HMACEngine.h>
#include <Poco/PBKDF2Engine.h>
#include <Poco/SHA2Engine.h>

#include <cstring>
#include <list>
#include <stdexcept>
#include <vector>

using trevalk::Bench::addRatio;

namespace
{
using Bytes = std::vector<std::uint8_t>;
namespace Vantix = trevalk::Smartcard::Vantix;

constexpr std::uint8_t kChunkSize = 140;
constexpr std::size_t kMessage = 4096;
const std::string kKey = "0123456789ABCDEF0123456789ABCDEF";

Bytes counting(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

/// AES-256-ECB without padding over whole blocks, one context per message: the
/// least any caller of OpenSSL does per message.
Bytes rawEcb(const Bytes& in, bool encrypt)
{
    Bytes out(in.size());
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    int last = 0;
    EVP_CipherInit_ex(context, EVP_aes_256_ecb(), nullptr,
                      reinterpret_cast<const unsigned char*>(kKey.data()), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_CipherUpdate(context, out.data(), &written, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(context, out.data() + written, &last);
    EVP_CIPHER_CTX_free(context);
    return out;
}

/// The least a chunker does: copy each piece behind its header bytes.
std::vector<Bytes> bareChunks(const Bytes& message)
{
    std::vector<Bytes> chunks;
    chunks.reserve(message.size() / (kChunkSize - 1) + 2);
    std::size_t position = 0;
    std::uint8_t index = 0;
    while (position < message.size() || index == 0)
    {
        const std::size_t header = index == 0 ? 3 : 1;
        const std::size_t take = std::min<std::size_t>(kChunkSize - header, message.size() - position);
        Bytes chunk(header + take);
        chunk[0] = index;
        if (index == 0)
        {
            chunk[1] = static_cast<std::uint8_t>(message.size());
            chunk[2] = static_cast<std::uint8_t>(message.size() >> 8);
        }
        std::memcpy(chunk.data() + header, message.data() + position, take);
        chunks.push_back(std::move(chunk));
        position += take;
        ++index;
    }
    return chunks;
}

std::list<Bytes> codecChunks(const Bytes& message)
{
    Vantix::Bluetooth::Codec::WQLECodec codec;
    std::list<Bytes> frames;
    if (!codec.encodeFrames(message, frames, kChunkSize))
        throw std::runtime_error("encodeFrames failed");
    return frames;
}

// ---- chunks -------------------------------------------------------------

void ChunkEncode_WQLECodec(benchmark::State& state)
{
    const Bytes message = counting(kMessage);
    Vantix::Bluetooth::Codec::WQLECodec codec;
    for (auto _ : state)
    {
        std::list<Bytes> frames;
        codec.encodeFrames(message, frames, kChunkSize);
        benchmark::DoNotOptimize(frames);
    }
}
BENCHMARK(ChunkEncode_WQLECodec);

void ChunkEncode_Bare(benchmark::State& state)
{
    const Bytes message = counting(kMessage);
    for (auto _ : state)
        benchmark::DoNotOptimize(bareChunks(message));
}
BENCHMARK(ChunkEncode_Bare);
const bool kChunkEncodeRatio = addRatio("ChunkEncode_WQLECodec", "ChunkEncode_Bare");

void ChunkDecode_WQLECodec(benchmark::State& state)
{
    const std::list<Bytes> frames = codecChunks(counting(kMessage));
    Vantix::Bluetooth::Codec::WQLECodec codec;
    for (auto _ : state)
    {
        Bytes message;
        for (const Bytes& frame : frames)
            codec.decode(frame, message);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(ChunkDecode_WQLECodec);

void ChunkDecode_Bare(benchmark::State& state)
{
    const std::list<Bytes> frames = codecChunks(counting(kMessage));
    for (auto _ : state)
    {
        Bytes message;
        message.reserve(kMessage);
        for (const Bytes& frame : frames)
        {
            const std::size_t header = frame[0] == 0 ? 3 : 1;
            message.insert(message.end(), frame.begin() + static_cast<std::ptrdiff_t>(header), frame.end());
        }
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(ChunkDecode_Bare);
const bool kChunkDecodeRatio = addRatio("ChunkDecode_WQLECodec", "ChunkDecode_Bare");

// ---- frames -------------------------------------------------------------

void FrameSerialize_WQTokenCommand(benchmark::State& state)
{
    const Vantix::WQTokenCommand command(0x15, counting(kMessage));
    for (auto _ : state)
        benchmark::DoNotOptimize(command.serialize());
}
BENCHMARK(FrameSerialize_WQTokenCommand);

void FrameSerialize_Simulator(benchmark::State& state)
{
    const Bytes payload = counting(kMessage);
    for (auto _ : state)
        benchmark::DoNotOptimize(trevalk::Simulator::buildFrame(0x15, payload));
}
BENCHMARK(FrameSerialize_Simulator);
const bool kFrameSerializeRatio = addRatio("FrameSerialize_WQTokenCommand", "FrameSerialize_Simulator");

void FrameParse_WQTokenCommandReply(benchmark::State& state)
{
    const Bytes frame = trevalk::Simulator::buildFrame(0x15, counting(kMessage));
    for (auto _ : state)
    {
        Vantix::WQTokenCommandReply reply;
        benchmark::DoNotOptimize(reply.parse(frame));
        benchmark::DoNotOptimize(reply.getPayload());
    }
}
BENCHMARK(FrameParse_WQTokenCommandReply);

void FrameParse_Simulator(benchmark::State& state)
{
    const Bytes frame = trevalk::Simulator::buildFrame(0x15, counting(kMessage));
    for (auto _ : state)
        benchmark::DoNotOptimize(trevalk::Simulator::parseFrame(frame));
}
BENCHMARK(FrameParse_Simulator);
const bool kFrameParseRatio = addRatio("FrameParse_WQTokenCommandReply", "FrameParse_Simulator");

// ---- link cipher --------------------------------------------------------

void Encrypt4K_WQEncryptionImpl(benchmark::State& state)
{
    const Bytes message = counting(kMessage);
    Vantix::Encrypt::WQEncryptionImpl cipher(kKey, "aes-256-ecb");
    for (auto _ : state)
        benchmark::DoNotOptimize(cipher.encrypt(message));
}
BENCHMARK(Encrypt4K_WQEncryptionImpl);

void Decrypt4K_WQEncryptionImpl(benchmark::State& state)
{
    const Bytes message = rawEcb(counting(kMessage), true);
    Vantix::Encrypt::WQEncryptionImpl cipher(kKey, "aes-256-ecb");
    for (auto _ : state)
        benchmark::DoNotOptimize(cipher.decrypt(message));
}
BENCHMARK(Decrypt4K_WQEncryptionImpl);

void Encrypt4K_OpenSsl(benchmark::State& state)
{
    const Bytes message = counting(kMessage);
    for (auto _ : state)
        benchmark::DoNotOptimize(rawEcb(message, true));
}
BENCHMARK(Encrypt4K_OpenSsl);

void Decrypt4K_OpenSsl(benchmark::State& state)
{
    const Bytes message = rawEcb(counting(kMessage), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(rawEcb(message, false));
}
BENCHMARK(Decrypt4K_OpenSsl);
const bool kEncryptRatio = addRatio("Encrypt4K_WQEncryptionImpl", "Encrypt4K_OpenSsl", "cpu", 1.3);
const bool kDecryptRatio = addRatio("Decrypt4K_WQEncryptionImpl", "Decrypt4K_OpenSsl", "cpu", 1.3);

// What the sender does per message: frame, cipher, chunks; and the receiver
// the reverse.
void Send4K_FrameCipherChunks(benchmark::State& state)
{
    const Bytes payload = counting(kMessage - 4);
    Vantix::Encrypt::WQEncryptionImpl cipher(kKey, "aes-256-ecb");
    Vantix::Bluetooth::Codec::WQLECodec codec;
    for (auto _ : state)
    {
        std::list<Bytes> frames;
        codec.encodeFrames(cipher.encrypt(Vantix::WQTokenCommand(0x15, payload).serialize()), frames,
                           kChunkSize);
        benchmark::DoNotOptimize(frames);
    }
}
BENCHMARK(Send4K_FrameCipherChunks);

void Receive4K_ChunksCipherFrame(benchmark::State& state)
{
    Vantix::Encrypt::WQEncryptionImpl cipher(kKey, "aes-256-ecb");
    const std::list<Bytes> frames =
        codecChunks(cipher.encrypt(trevalk::Simulator::buildFrame(0x15, counting(kMessage - 4))));
    Vantix::Bluetooth::Codec::WQLECodec codec;
    for (auto _ : state)
    {
        Bytes message;
        for (const Bytes& frame : frames)
            codec.decode(frame, message);
        Vantix::WQTokenCommandReply reply;
        reply.parse(cipher.decrypt(message));
        benchmark::DoNotOptimize(reply.getPayload());
    }
}
BENCHMARK(Receive4K_ChunksCipherFrame);
const bool kSendRatio = addRatio("Send4K_FrameCipherChunks", "Encrypt4K_OpenSsl", "cpu", 2.0);
const bool kReceiveRatio = addRatio("Receive4K_ChunksCipherFrame", "Decrypt4K_OpenSsl", "cpu", 2.0);

// ---- PBKDF2 -------------------------------------------------------------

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

void Pbkdf2_Poco(benchmark::State& state)
{
    for (auto _ : state)
    {
        Poco::PBKDF2Engine<Poco::HMACEngine<Sha256Engine>> engine("VTX-0001", 1024, 16);
        engine.update(std::string("123456"));
        benchmark::DoNotOptimize(engine.digest());
    }
}
BENCHMARK(Pbkdf2_Poco);

void Pbkdf2_OpenSsl(benchmark::State& state)
{
    const std::string salt = "VTX-0001";
    const std::string password = "123456";
    unsigned char key[16];
    for (auto _ : state)
    {
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          1024, EVP_sha256(), sizeof key, key);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(Pbkdf2_OpenSsl);
const bool kPbkdf2Ratio = addRatio("Pbkdf2_Poco", "Pbkdf2_OpenSsl");

// ---- logging ------------------------------------------------------------

__attribute__((noinline)) void emptyCall(int value)
{
    benchmark::DoNotOptimize(value);
}

__attribute__((noinline)) void disabledLogCall(const trevalk::Logger& logger, int value)
{
    TREVALK_LOG(logger, 8, "value " + std::to_string(value));
    benchmark::DoNotOptimize(value);
}

__attribute__((noinline)) void tracedCall(const trevalk::Logger& logger, int value)
{
    TREVALK_METHOD_TRACER(logger, "trevalk::Bench::tracedCall");
    benchmark::DoNotOptimize(value);
}

void Call_Empty(benchmark::State& state)
{
    int value = 0;
    for (auto _ : state)
        emptyCall(++value);
}
BENCHMARK(Call_Empty);

void Call_DisabledLog(benchmark::State& state)
{
    trevalk::Logger::setLogLevel(6);
    const trevalk::Logger logger("trevalk.Bench");
    int value = 0;
    for (auto _ : state)
        disabledLogCall(logger, ++value);
}
BENCHMARK(Call_DisabledLog);

void Call_DisabledTracer(benchmark::State& state)
{
    trevalk::Logger::setLogLevel(6);
    const trevalk::Logger logger("trevalk.Bench");
    int value = 0;
    for (auto _ : state)
        tracedCall(logger, ++value);
}
BENCHMARK(Call_DisabledTracer);
const bool kLogRatio = addRatio("Call_DisabledLog", "Call_Empty", "cpu", 2.0);
const bool kTracerRatio = addRatio("Call_DisabledTracer", "Call_Empty", "cpu", 2.0);

// ---- APDU objects -------------------------------------------------------

// A parse and encoding of a short command APDU and of its response beside a
// bare copy of the same bytes.
void ApduObjects_CommandAndResponse(benchmark::State& state)
{
    trevalk::Logger::setLogLevel(6);
    const Bytes command = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x74, 0x72, 0x65, 0x76, 0x61, 0x6C, 0x6B};
    const Bytes answer = {0x6F, 0x10, 0x84, 0x08, 0x90, 0x00};
    for (auto _ : state)
    {
        const trevalk::Smartcard::iso7816::CommandApdu apdu(command.data(), command.size());
        benchmark::DoNotOptimize(apdu.serialize());
        const trevalk::Smartcard::iso7816::ResponseApdu response(answer.data(), answer.size());
        benchmark::DoNotOptimize(response.serialize());
    }
}
BENCHMARK(ApduObjects_CommandAndResponse);

void ApduObjects_Copy(benchmark::State& state)
{
    const Bytes command = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x74, 0x72, 0x65, 0x76, 0x61, 0x6C, 0x6B};
    const Bytes answer = {0x6F, 0x10, 0x84, 0x08, 0x90, 0x00};
    for (auto _ : state)
    {
        std::string c(command.begin(), command.end());
        benchmark::DoNotOptimize(c);
        std::string a(answer.begin(), answer.end());
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(ApduObjects_Copy);
const bool kApduRatio = addRatio("ApduObjects_CommandAndResponse", "ApduObjects_Copy");

} // namespace
