// A throw-away certificate authority for TLS tests.
#include "test_certificates.hpp"

#include <cstdio>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace ostrelle::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Makes a test CA and server certificates with OpenSSL and writes them as PEM files. The
// TestAuthority constructor creates the CA's key and certificate, which must exist before issue()
// can sign with them. Both go through new_key(), make_certificate() and write_pem(), and a failure
// caught by check() surfaces as an exception. The CA's private key stays in memory; only its
// certificate is written.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Tells the extension code which certificate is the subject and which the issuer. The value
    // "hash" is worked out from the subject's public key, so that key must be set before the
    // extension is added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext still belongs to this function and is freed below; -1
    // appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// issuer/issuer_key null: the certificate signs itself.
Certificate make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                             bool is_ca, const std::string& alt_names) {
    // Shared by all certificates made in the process, starting at 1, so two from the same CA do
    // not get the same serial number.
    static long serial = 1;
    Certificate cert(X509_new(), X509_free);
    // X.509 versions are encoded from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Starts an hour in the past, so that a small difference between clocks does not make the
    // certificate "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    // Must follow the subject name: for a self-signed certificate the signer is cert itself, and
    // its own name is copied here.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers everything set above. X509_sign gives the
    // signature's length, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "opening the PEM file");
    // A call writes one thing: the certificate if cert is set, otherwise the key. The null cipher
    // leaves the key unencrypted, so it can be loaded without a passphrase.
    bool ok = cert ? PEM_write_X509(file, cert) : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    // Closed before the check, so the file handle is released even when check() throws.
    std::fclose(file);
    check(ok, "writing PEM");
}

}  // namespace

TestAuthority::TestAuthority(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    ca_key_ = new_key();
    ca_cert_ = make_certificate(ca_key_.get(), "Ostrelle Test CA", nullptr, nullptr, true, "");
    ca_file_ = dir_ / "ca.pem";
    write_pem(ca_file_, ca_cert_.get(), nullptr);
}

CertificateFiles TestAuthority::issue(const std::string& name, const std::string& alt_names, bool self_signed) {
    Key key = new_key();
    Certificate cert = self_signed ? make_certificate(key.get(), name, nullptr, nullptr, false, alt_names)
                                   : make_certificate(key.get(), name, ca_cert_.get(), ca_key_.get(), false, alt_names);
    // The name is also the file name, so issuing twice under one name in the same directory
    // overwrites the earlier pair.
    CertificateFiles files{dir_ / (name + ".crt"), dir_ / (name + ".key")};
    write_pem(files.certificate, cert.get(), nullptr);
    write_pem(files.key, nullptr, key.get());
    return files;
}

}  // namespace ostrelle::testing
