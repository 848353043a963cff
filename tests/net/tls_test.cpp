/*
 * Checks the shared TLS client configuration, with its single OpenSSL context, protocol range and
 * peer check, and parses the built-in root certificates again from their PEM text to compare them
 * with the stated count.
 */
#include "net/tls.hpp"

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vorlen {
namespace {

TEST(TlsClientConfig, ManyThreadsAtOnceGetOneContext) {
    std::vector<const TlsClientConfig*> seen(16);
    std::vector<std::thread> threads;
    // Each thread writes a slot of its own, so the vector needs no lock; the joins come before the
    // slots are read.
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &tls_client_config(); });
    }
    for (auto& thread : threads) thread.join();
    std::set<SSL_CTX*> contexts;
    for (const auto* config : seen) contexts.insert(config->context());
    EXPECT_EQ(contexts.size(), 1u);
    EXPECT_NE(*contexts.begin(), nullptr);
}

TEST(TlsClientConfig, OffersOnlyTls12And13AndChecksThePeer) {
    SSL_CTX* context = tls_client_config().context();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(context), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(context), SSL_VERIFY_PEER);
}

TEST(BuiltInRoots, HoldTheCountedCaCertificates) {
    std::string_view pem = built_in_roots_pem();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::size_t count = 0;
    std::size_t not_ca = 0;
    // The reader answers null at the end of the text but also on an entry it cannot parse, so a
    // damaged certificate ends the loop early and shows as a wrong count.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        ++count;
        if (X509_check_ca(cert) == 0) ++not_ca;
        X509_free(cert);
    }
    EXPECT_GT(built_in_root_count(), 100u);
    EXPECT_EQ(count, built_in_root_count());
    EXPECT_EQ(not_ca, 0u);
}

}  // namespace
}  // namespace vorlen
