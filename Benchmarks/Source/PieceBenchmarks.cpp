// The pure pieces of the token link beside baselines: the chunk codec, the
// command frames beside a table CRC, the link cipher beside raw OpenSSL with a
// kept context, the send and receive pipelines beside their fair floor,
// PBKDF2 beside OpenSSL's, and a disabled log call and method tracer beside an
// empty call.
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

/// AES-256-ECB without padding over whole blocks with one OpenSSL context
/// made once, as a caller that keeps its cipher does: per message a reset that
/// keeps the key schedule, one update and the final call.
class RawEcb
{
public:
    explicit RawEcb(bool encrypt) : mContext(EVP_CIPHER_CTX_new())
    {
        EVP_CipherInit_ex(mContext, EVP_aes_256_ecb(), nullptr,
                          reinterpret_cast<const unsigned char*>(kKey.data()), nullptr, encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(mContext, 0);
    }
    ~RawEcb() { EVP_CIPHER_CTX_free(mContext); }
    RawEcb(const RawEcb&) = delete;
    RawEcb& operator=(const RawEcb&) = delete;

    Bytes operator()(const Bytes& in) const
    {
        Bytes out(in.size());
        int written = 0;
        int last = 0;
        EVP_CipherInit_ex(mContext, nullptr, nullptr, nullptr, nullptr, -1);
        EVP_CipherUpdate(mContext, out.data(), &written, in.data(), static_cast<int>(in.size()));
        EVP_CipherFinal_ex(mContext, out.data() + written, &last);
        return out;
    }

private:
    EVP_CIPHER_CTX* mContext;
};

Bytes rawEcb(const Bytes& in, bool encrypt)
{
    return RawEcb(encrypt)(in);
}

/// The frame check byte by look-up tables, eight bytes a step: CRC-8 with the
/// reflected polynomial 0x8C, initial value 0, written apart from the product
/// and the simulator (whose bit-by-bit loop is no fair baseline). mTable[0][x]
/// is the CRC of the byte x, mTable[k][x] that of x followed by k zero bytes;
/// the CRC is linear, so eight bytes b0..b7 from the state crc give
/// mTable[7][b0 ^ crc] ^ mTable[6][b1] ^ ... ^ mTable[0][b7].
class TableCrc
{
public:
    TableCrc()
    {
        for (unsigned value = 0; value < 256; ++value)
        {
            std::uint8_t crc = static_cast<std::uint8_t>(value);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C)
                                : static_cast<std::uint8_t>(crc >> 1);
            mTable[0][value] = crc;
        }
        for (int k = 1; k < 8; ++k)
            for (unsigned value = 0; value < 256; ++value)
                mTable[k][value] = mTable[0][mTable[k - 1][value]];
    }
    std::uint8_t operator()(const std::uint8_t* data, std::size_t size) const
    {
        std::uint8_t crc = 0;
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8)
        {
            const std::uint8_t* b = data + i;
            crc = mTable[7][b[0] ^ crc] ^ mTable[6][b[1]] ^ mTable[5][b[2]] ^ mTable[4][b[3]] ^
                  mTable[3][b[4]] ^ mTable[2][b[5]] ^ mTable[1][b[6]] ^ mTable[0][b[7]];
        }
        for (; i < size; ++i)
            crc = mTable[0][crc ^ data[i]];
        return crc;
    }

private:
    std::uint8_t mTable[8][256];
};
const TableCrc kTableCrc;

/// Whether the table CRC gives the values worked out apart (in Python, bit by
/// bit): 0xA1 over "123456789" (one step of eight and a tail), 0x9A over the
/// 4 KiB frame that the frame benchmarks use.
bool tableCrcChecks(const Bytes& frame)
{
    const char* const check = "123456789";
    return kTableCrc(reinterpret_cast<const std::uint8_t*>(check), 9) == 0xA1 &&
           frame.size() == kMessage + 4 && kTableCrc(frame.data(), frame.size() - 1) == 0x9A;
}

/// The least a sender does to frame a payload: header, one copy, check byte.
Bytes bareFrame(std::uint8_t code, const Bytes& payload)
{
    Bytes frame(payload.size() + 4);
    frame[0] = code;
    frame[1] = static_cast<std::uint8_t>(payload.size());
    frame[2] = static_cast<std::uint8_t>(payload.size() >> 8);
    std::memcpy(frame.data() + 3, payload.data(), payload.size());
    frame[payload.size() + 3] = kTableCrc(frame.data(), payload.size() + 3);
    return frame;
}

/// The least a receiver does with a frame: length and check byte, one copy
/// of the payload; empty when the frame is bad.
Bytes bareUnframe(const Bytes& frame)
{
    if (frame.size() < 4)
        return {};
    const std::size_t size = frame[1] | (frame[2] << 8);
    if (frame.size() < size + 4 || kTableCrc(frame.data(), size + 3) != frame[size + 3])
        return {};
    return Bytes(frame.begin() + 3, frame.begin() + 3 + static_cast<std::ptrdiff_t>(size));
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

/// The bare reassembly of chunks: each chunk's data after its index byte
/// (and, in chunk 0, the 16-bit length), one after the other.
Bytes bareUnchunk(const std::list<Bytes>& frames)
{
    Bytes message;
    message.reserve(kMessage);
    for (const Bytes& frame : frames)
    {
        const std::size_t header = frame[0] == 0 ? 3 : 1;
        message.insert(message.end(), frame.begin() + static_cast<std::ptrdiff_t>(header), frame.end());
    }
    return message;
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
        Bytes message = bareUnchunk(frames);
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

void FrameSerialize_TableCrc(benchmark::State& state)
{
    const Bytes payload = counting(kMessage);
    if (!tableCrcChecks(bareFrame(0x15, payload)))
    {
        state.SkipWithError("the table CRC does not give the values worked out apart");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(bareFrame(0x15, payload));
}
BENCHMARK(FrameSerialize_TableCrc);
const bool kFrameSerializeRatio = addRatio("FrameSerialize_WQTokenCommand", "FrameSerialize_TableCrc");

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

void FrameParse_TableCrc(benchmark::State& state)
{
    const Bytes frame = trevalk::Simulator::buildFrame(0x15, counting(kMessage));
    if (!tableCrcChecks(frame) || bareUnframe(frame) != counting(kMessage))
    {
        state.SkipWithError("the table CRC does not give the values worked out apart");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(bareUnframe(frame));
}
BENCHMARK(FrameParse_TableCrc);
const bool kFrameParseRatio = addRatio("FrameParse_WQTokenCommandReply", "FrameParse_TableCrc");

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
    const RawEcb encrypt(true);
    for (auto _ : state)
        benchmark::DoNotOptimize(encrypt(message));
}
BENCHMARK(Encrypt4K_OpenSsl);

void Decrypt4K_OpenSsl(benchmark::State& state)
{
    const Bytes message = rawEcb(counting(kMessage), true);
    const RawEcb decrypt(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(decrypt(message));
}
BENCHMARK(Decrypt4K_OpenSsl);
const bool kEncryptRatio = addRatio("Encrypt4K_WQEncryptionImpl", "Encrypt4K_OpenSsl", "cpu", 1.3, "",
                                    "link cipher encrypt 4 KiB / raw EVP with a kept context");
const bool kDecryptRatio = addRatio("Decrypt4K_WQEncryptionImpl", "Decrypt4K_OpenSsl", "cpu", 1.3, "",
                                    "link cipher decrypt 4 KiB / raw EVP with a kept context");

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

// The fair floor of each: one frame copy with its table CRC, one raw cipher
// call with a kept context, the bare chunker.
void Send4K_Floor(benchmark::State& state)
{
    const Bytes payload = counting(kMessage - 4);
    const RawEcb encrypt(true);
    for (auto _ : state)
        benchmark::DoNotOptimize(bareChunks(encrypt(bareFrame(0x15, payload))));
}
BENCHMARK(Send4K_Floor);

void Receive4K_Floor(benchmark::State& state)
{
    const std::list<Bytes> frames = codecChunks(rawEcb(bareFrame(0x15, counting(kMessage - 4)), true));
    const RawEcb decrypt(false);
    for (auto _ : state)
    {
        Bytes message = bareUnchunk(frames);
        benchmark::DoNotOptimize(bareUnframe(decrypt(message)));
    }
}
BENCHMARK(Receive4K_Floor);
const bool kSendRatio = addRatio("Send4K_FrameCipherChunks", "Send4K_Floor", "cpu", 1.5, "",
                                 "4 KiB send pipeline / its fair floor");
const bool kReceiveRatio = addRatio("Receive4K_ChunksCipherFrame", "Receive4K_Floor", "cpu", 1.5, "",
                                    "4 KiB receive pipeline / its fair floor");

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
const bool kLogRatio =
    addRatio("Call_DisabledLog", "Call_Empty", "cpu", 2.0, "", "disabled log call / empty call");
const bool kTracerRatio =
    addRatio("Call_DisabledTracer", "Call_Empty", "cpu", 2.0, "", "disabled method tracer / empty call");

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
