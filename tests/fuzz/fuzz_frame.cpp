// Fuzz target for the decoders of what a device sends: the message envelope and the KVBUS
// reply frame inside it. The first input byte chooses whether the rest is taken as a whole
// message or as a bare frame.
#include <cstddef>
#include <cstdint>

#include "hlapi/communication/frame.h"
#include "hlapi/communication/ipapi_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const hlapi::Bytes input(data + 1, data + size);
    try {
        if (data[0] & 1) {
            auto frame = hlapi::parseIpapiMessage("0123456789abcdef", input);
            if (frame) hlapi::MessageFramer::UnpackFrame(*frame).toString();
        } else {
            hlapi::Frame frame = hlapi::MessageFramer::UnpackFrame(input);
            (void)frame.toString();
        }
    } catch (const hlapi::IPAPIError&) {
    } catch (const hlapi::FrameError&) {
    }
    return 0;
}
