// Fuzz target for what the simulator receives from a client when it runs as a process: the
// byte stream cut into messages, each message's enciphered block opened, and the request
// frame inside taken apart. The first input byte chooses the form of the rest: a bare request
// frame, a raw byte stream, or a frame sent in a well-formed message (so that the checksum
// holds and the frame parser is reached through the whole receiving path).
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/ipapi_codec.h"

namespace sim = kvst::sim;
namespace ipapi = kvst::sim::ipapi;

namespace {

const std::string KEY = "0123456789abcdef";

void receive(const uint8_t* data, size_t size) {
    ipapi::MessageAssembler assembler;
    // Fed in two pieces, as TCP may cut it anywhere.
    const size_t half = size / 2;
    assembler.feed(data, half);
    assembler.feed(data + half, size - half);
    while (auto message = assembler.next()) {
        if (message->size() < 6) __builtin_trap();  // the assembler hands out whole messages only
        const sim::Bytes block(message->begin() + 6, message->end());
        if (auto frame = ipapi::openBlock(KEY, block)) {
            sim::ReceivedFrame received;
            ipapi::parseRequest(*frame, received);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const sim::Bytes rest(data + 1, data + size);
    switch (data[0] % 3) {
        case 0: {
            sim::ReceivedFrame received;
            ipapi::parseRequest(rest, received);
            break;
        }
        case 1:
            receive(rest.data(), rest.size());
            break;
        default: {
            if (rest.size() > 0xFFF0) return 0;  // the length field holds 16 bits
            const sim::Bytes message = ipapi::buildMessage(KEY, rest);
            receive(message.data(), message.size());
            break;
        }
    }
    return 0;
}
