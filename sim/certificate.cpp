/*
 * Builds an RSA key and an X.509 certificate in memory, signs the certificate with that same key
 * and returns both as PEM text. OpenSSL objects are held by unique_ptr with one shared deleter, so
 * an exception from a failed check frees whatever was made so far.
 */
#include "sim/certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kvst::sim {

namespace {

struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};

// The pointer obtained leads into the BIO's own buffer, so the text is copied out by length before
// the BIO is freed.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

}  // namespace

PemPair makeSelfSignedCertificate(const std::string& address) {
    std::unique_ptr<EVP_PKEY, Deleter> key(EVP_RSA_gen(2048));
    check(key != nullptr, "RSA key");
    std::unique_ptr<X509, Deleter> cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Validity starts an hour in the past, which tolerates a client clock running slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    // This pointer belongs to the certificate and must not be freed; the entry added through it
    // changes the certificate directly.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(address.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
    // The address goes in as an IP entry, so a host name would make the extension fail and throw.
    // Loopback addresses are already listed and are not added twice.
    if (address != "127.0.0.1" && address != "::1") san = "IP:" + address + "," + san;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                              {NID_basic_constraints, "critical,CA:TRUE"}}) {
        std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
        check(ext != nullptr, "extension");
        // OpenSSL adds a copy, so ext still owns its object and frees it at the end of each pass.
        X509_add_ext(cert.get(), ext.get(), -1);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");
    std::unique_ptr<BIO, Deleter> certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "PEM certificate");
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM key");
    return {bioText(certBio.get()), bioText(keyBio.get())};
}

}  // namespace kvst::sim
