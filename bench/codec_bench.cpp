// Per-message cost of the IPAPI wire format: packing a read request and unpacking its reply
// (KVBUS frame codec, its CRC), the RC4-enciphered envelope around a frame both ways with the key
// scheduled once as a session holds it, and RC4 on its own (key scheduling, the copy of a
// schedule that each message starts from, and keystream throughput).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hlapi/communication/frame.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/library/crc16.h"
#include "hlapi/library/rc4.h"

using namespace hlapi;

namespace {

const std::string KEY = "1234567890123456";

Frame readRequest() {
    Frame frame;
    frame.Fields = ReadRegisterFields;
    frame.set(FieldKind::COMMAND, CMD_READ[0]);
    frame.set(FieldKind::UNITADDRESS, 7);
    frame.set(FieldKind::REGISTERSTART, 102);
    frame.set(FieldKind::REGISTERLENGTH, 80);
    return frame;
}

// The bytes of a read reply carrying `payload` data bytes, as a unit sends them.
Bytes readReplyBytes(size_t payload) {
    Frame frame;
    frame.set(FieldKind::STARTBYTE, ACK);
    frame.Fields = ReadRegisterAckFields;
    frame.set(FieldKind::COMMAND, CMD_READ[0]);
    frame.set(FieldKind::UNITADDRESS, 7);
    frame.set(FieldKind::REGISTERSTART, 102);
    frame.set(FieldKind::REGISTERLENGTH, static_cast<uint32_t>(payload));
    Bytes data(payload);
    for (size_t i = 0; i < payload; ++i) data[i] = static_cast<uint8_t>(i * 7);
    frame.setData(std::move(data));
    return MessageFramer::PackFrame(frame);
}

void BM_Codec_PackReadRequest(benchmark::State& state) {
    for (auto _ : state) {
        Frame frame = readRequest();
        benchmark::DoNotOptimize(MessageFramer::PackFrame(frame));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Codec_PackReadRequest);

// Argument: data bytes in the reply (80: the identification group; 499: the largest payload).
void BM_Codec_UnpackReadReply(benchmark::State& state) {
    const Bytes bytes = readReplyBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(MessageFramer::UnpackFrame(bytes));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Codec_UnpackReadReply)->Arg(80)->Arg(IPAPIProtocol::KVBUS_MAX_PAYLOAD);

// The CRC-16 of a frame's bytes (argument: bytes).
void BM_Codec_Crc16(benchmark::State& state) {
    const Bytes bytes = readReplyBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc16CcittFalse(bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Codec_Crc16)->Arg(80)->Arg(IPAPIProtocol::KVBUS_MAX_PAYLOAD);

void BM_Codec_BuildEnvelope(benchmark::State& state) {
    const Bytes frame = readReplyBytes(static_cast<size_t>(state.range(0)));
    const IpapiKey key(KEY);
    for (auto _ : state) benchmark::DoNotOptimize(buildIpapiMessage(key, frame));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_Codec_BuildEnvelope)->Arg(0)->Arg(80)->Arg(IPAPIProtocol::KVBUS_MAX_PAYLOAD);

// A reply as the client receives it: the envelope opened (deciphered, key prefix and checksum
// tested), and with `unpack` the frame inside unpacked as well.
void BM_Codec_OpenReply(benchmark::State& state, bool unpack) {
    const IpapiKey key(KEY);
    const Bytes message = buildIpapiMessage(key, readReplyBytes(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        auto frame = parseIpapiMessage(key, message);
        if (!frame) {
            state.SkipWithError("the envelope did not parse under its own key");
            break;
        }
        if (unpack)
            benchmark::DoNotOptimize(MessageFramer::UnpackFrame(*frame));
        else
            benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK_CAPTURE(BM_Codec_OpenReply, envelope, false)
    ->Arg(0)
    ->Arg(80)
    ->Arg(IPAPIProtocol::KVBUS_MAX_PAYLOAD);
BENCHMARK_CAPTURE(BM_Codec_OpenReply, envelope_and_frame, true)
    ->Arg(80)
    ->Arg(IPAPIProtocol::KVBUS_MAX_PAYLOAD);

// Key scheduling: paid once per key.
void BM_Codec_Rc4KeySetup(benchmark::State& state) {
    for (auto _ : state) {
        RC4 cipher(KEY);
        benchmark::DoNotOptimize(cipher);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Codec_Rc4KeySetup);

// A fresh cipher state from a schedule made before: what each message pays.
void BM_Codec_Rc4ScheduleCopy(benchmark::State& state) {
    const RC4Key schedule(KEY);
    for (auto _ : state) {
        RC4 cipher(schedule);
        benchmark::DoNotOptimize(cipher);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Codec_Rc4ScheduleCopy);

// Keystream throughput over one buffer of the given size (in place, no key set-up).
void BM_Codec_Rc4Throughput(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    RC4 cipher(KEY);
    for (auto _ : state) {
        cipher.apply(data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Codec_Rc4Throughput)->Arg(512)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
