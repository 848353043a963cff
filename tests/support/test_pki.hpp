// Certificates made on the spot for TLS tests: a test CA, server certificates it signs, and
// self-signed ones. Keys are P-256, so making them takes milliseconds.
//
//   auto ca = TestCa::make("Vorlen Test CA");
//   auto server = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
//   // ca.cert_pem() goes to add_test_root_certificate(); server feeds ScriptedHttpServer.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vorlen::test_support {

// Stateless deleters let `unique_ptr` release OpenSSL objects, so a throw from `pki_check` halfway
// through building a certificate still frees the key and certificate.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline void pki_check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline std::string cert_to_pem(X509* cert) {
    // The memory BIO owns the PEM bytes and frees them on return, so the result has to be a copy.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    pki_check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    // `data` points into the BIO's own buffer, which has no terminating zero; the length must come
    // from this call.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A key and the certificate for it.
struct TestIdentity {
    PkeyPtr key;
    X509Ptr cert;
    std::string cert_pem() const { return cert_to_pem(cert.get()); }
};

inline PkeyPtr make_test_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    pki_check(key != nullptr, "key");
    return key;
}

inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    // The context tells OpenSSL which certificates are subject and issuer; a value such as "hash"
    // is computed from the subject's key through it. No configuration database is attached, so
    // values must be complete in themselves.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    pki_check(extension != nullptr, "extension");
    // Position -1 appends. The certificate stores its own copy, so the extension is freed here.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// `issuer` null means self-signed. `names` are subjectAltName entries ("DNS:x", "IP:1.2.3.4").
inline TestIdentity make_test_certificate(const std::string& common_name,
                                          const std::vector<std::string>& names, bool is_ca,
                                          const TestIdentity* issuer) {
    static long serial = 1;
    TestIdentity made{make_test_key(), X509Ptr(X509_new())};
    X509* cert = made.cert.get();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    // The counter is shared by all certificates of the process, so two from the same CA differ in
    // serial number.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Starting an hour in the past keeps a small clock difference from making the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    // When self-signed, the certificate is its own issuer, so its subject name must be filled in
    // before it is copied as the issuer name below.
    X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    // The public key must be in place before the subject key identifier is added, since "hash" is
    // computed from it.
    X509_set_pubkey(cert, made.key.get());
    add_extension(cert, issuer_cert, NID_basic_constraints,
                  is_ca ? "critical,CA:TRUE" : "CA:FALSE");
    add_extension(cert, issuer_cert, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
    if (!is_ca) add_extension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    if (!names.empty()) {
        std::string joined;
        for (const auto& entry : names) joined += (joined.empty() ? "" : ",") + entry;
        add_extension(cert, issuer_cert, NID_subject_alt_name, joined);
    }
    // Signing comes last because the signature covers every field and extension set above.
    // `X509_sign` returns the signature's length, or 0 on failure.
    EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : made.key.get();
    pki_check(X509_sign(cert, signing_key, EVP_sha256()) > 0, "signature");
    return made;
}

class TestCa {
public:
    static TestCa make(const std::string& name) {
        return TestCa(make_test_certificate(name, {}, true, nullptr));
    }
    TestIdentity issue(const std::vector<std::string>& names) const {
        // The issuer is only borrowed during the call, so the issued identity may outlive this CA.
        return make_test_certificate("test server", names, false, &identity_);
    }
    std::string cert_pem() const { return identity_.cert_pem(); }

private:
    explicit TestCa(TestIdentity identity) : identity_(std::move(identity)) {}
    TestIdentity identity_;
};

// A self-signed server certificate that no test root vouches for.
inline TestIdentity make_self_signed(const std::vector<std::string>& names) {
    return make_test_certificate("self-signed server", names, false, nullptr);
}

}  // namespace vorlen::test_support
