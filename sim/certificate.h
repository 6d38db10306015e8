#pragma once
// A self-signed certificate for a simulated master's HTTPS side, valid for its address, the
// loopback addresses and "localhost" (IP subject alternative names, which HTTPS clients check).
#include <string>

namespace kvst::sim {

struct PemPair {
    std::string certificate;
    std::string privateKey;
};

// Throws std::runtime_error when OpenSSL fails.
PemPair makeSelfSignedCertificate(const std::string& address);

}  // namespace kvst::sim
