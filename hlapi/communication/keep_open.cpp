#include "hlapi/communication/keep_open.h"

#include <utility>

#include "hlapi/communication/ipapi_protocol.h"

namespace hlapi {

KeepOpen::KeepOpen(IPAPIProtocol* session) : session_(session) {
    if (session_) session_->holdConnections();
}

KeepOpen::~KeepOpen() {
    release();
}

KeepOpen::KeepOpen(KeepOpen&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}

KeepOpen& KeepOpen::operator=(KeepOpen&& other) noexcept {
    if (this != &other) {
        release();
        session_ = std::exchange(other.session_, nullptr);
    }
    return *this;
}

void KeepOpen::release() noexcept {
    if (session_) std::exchange(session_, nullptr)->releaseConnections();
}

}  // namespace hlapi
