#pragma once
// A throw-away certificate authority for TLS tests: a CA and server certificates
// it signs, made with OpenSSL at test time and written as PEM files.
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace ostrelle::testing {

struct CertificateFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

class TestAuthority {
public:
    // Creates the CA in dir (made if missing); its certificate is ca_file().
    explicit TestAuthority(std::filesystem::path dir);

    const std::filesystem::path& ca_file() const { return ca_file_; }
    // A server certificate for the subject alternative names given, such as
    // "IP:127.0.0.1" or "DNS:localhost"; signed by this CA, or by itself when
    // self_signed.
    CertificateFiles issue(const std::string& name, const std::string& alt_names, bool self_signed = false);

private:
    std::filesystem::path dir_;
    std::filesystem::path ca_file_;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key_{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> ca_cert_{nullptr, X509_free};
};

}  // namespace ostrelle::testing
