/*
 * Runs TLS client connections over an existing TcpStream by giving OpenSSL a custom BIO whose
 * callbacks read from and write to that stream. One context is built on first use with the
 * compiled-in roots as its trust store; starting a stream ties a new SSL object to that context,
 * to the BIO and to the expected server identity. OpenSSL's callbacks can only return success or
 * failure, so the full socket error is parked in the stream's Link and picked up again when the
 * OpenSSL call has failed. The OpenSSL error queue belongs to the thread and not to a connection,
 * so reads and writes clear it first.
 */
#include "net/tls.hpp"

#include <arpa/inet.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace vorlen {

namespace built_in_roots {
// Written by the build from the installed ca-certificates package.
extern const unsigned char kPem[];
// kPem is declared without a length, so this size is what bounds every view of it.
extern const std::size_t kPemSize;
extern const std::size_t kCount;
}  // namespace built_in_roots

namespace {

// OpenSSL's reason for the oldest error in the thread's queue, which then is emptied.
std::string take_openssl_reason() {
    unsigned long code = ERR_peek_error();
    // The code has to be read before this clear. A code of 0 means the queue was empty, and the
    // empty string tells callers that there is no reason to show.
    ERR_clear_error();
    if (code == 0) return {};
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    return fmt::format("TLS library error {:#x}", code);
}

// Puts OpenSSL's reason under `what` as its cause, or returns `what` alone when the queue is
// empty. It empties the queue, so nothing may clear the queue between the failed call and this
// one.
Error openssl_failure(std::string_view what) {
    std::string reason = take_openssl_reason();
    return reason.empty() ? Error(std::string(what)) : Error(std::string(what), Error(reason));
}

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Adds every certificate of a PEM text to `store` and says how many there were.
Result<std::size_t> add_pem_certificates(X509_STORE* store, std::string_view pem) {
    // The BIO reads the text in place and does not own it, so `pem` must outlive the loop. With an
    // explicit length the text needs no terminating zero.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::unexpected(openssl_failure("cannot read certificates"));
    std::size_t added = 0;
    // The check after the loop must see only errors raised by this loop.
    ERR_clear_error();
    for (;;) {
        std::unique_ptr<X509, X509Free> cert(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        // A null store means parse and count only. The store takes its own reference, so the
        // certificate can be freed at the end of each round.
        if (store != nullptr && X509_STORE_add_cert(store, cert.get()) != 1) {
            return std::unexpected(openssl_failure("cannot add a root certificate"));
        }
        ++added;
    }
    // The loop ends on "no start line" once the text is used up; anything else is damage.
    unsigned long last = ERR_peek_last_error();
    // With two good certificates the third read finds no further start line and the result is 2; a
    // text without any certificate gives 0 the same way. A damaged certificate leaves a different
    // reason and fails the whole call, although the ones before it are already in the store.
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM &&
                       ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
        return std::unexpected(openssl_failure("bad certificate"));
    }
    // The expected "no start line" entry would otherwise be taken for the cause of some later
    // failure on this thread.
    ERR_clear_error();
    return added;
}

#ifdef VORLEN_TEST_HOOKS
// The mutex covers both fields. The flag is set in the same locked section that reads the list, so
// a root is either included in the configuration or refused with an error, but not silently
// missed.
struct TestRoots {
    std::mutex mutex;
    std::vector<std::string> pems;
    bool config_built = false;
};
TestRoots& test_roots() {
    static TestRoots roots;
    return roots;
}
#endif

// A BIO that moves TLS records through the TCP stream, so TLS traffic gets the socket layer's
// MSG_NOSIGNAL writes, time-outs and error texts.
int link_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    auto* link = static_cast<TlsStream::Link*>(BIO_get_data(bio));
    // With no retry flag set, a return of 0 counts as a final failure, so SSL_get_error does not
    // ask the caller to try again.
    BIO_clear_retry_flags(bio);
    auto sent = link->tcp.write_all(ByteSpan(reinterpret_cast<const std::uint8_t*>(data), size));
    if (!sent) {
        // OpenSSL only sees the 0; the error itself waits here until TlsStream::failure takes it.
        link->socket_error = sent.error();
        return 0;
    }
    *written = size;
    return 1;
}

int link_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    auto* link = static_cast<TlsStream::Link*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // This may deliver fewer bytes than asked for; OpenSSL calls again until it has a whole
    // record.
    auto got = link->tcp.read_some(std::span(reinterpret_cast<std::uint8_t*>(data), size));
    if (!got) {
        link->socket_error = got.error();
        return 0;
    }
    if (*got == 0) link->at_end = true;
    *read = *got;
    return *got > 0 ? 1 : 0;
}

long link_ctrl(BIO* bio, int command, long, void*) {
    auto* link = static_cast<TlsStream::Link*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_FLUSH:
            // link_write has already handed over every byte. OpenSSL flushes during the handshake,
            // and a 0 here would make the handshake fail.
            return 1;
        // OpenSSL asks this after a read of 0 bytes to tell a closed connection (reported as
        // "unexpected eof while reading") from a failed read.
        case BIO_CTRL_EOF:
            return link->at_end ? 1 : 0;
        default:
            return 0;
    }
}

// All connections share this one method table, which is built by the first caller and kept until
// the program ends. If the set-up throws, the static stays uninitialised and the next call tries
// again.
BIO_METHOD* link_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorlen tcp");
        if (made == nullptr || BIO_meth_set_write_ex(made, link_write) != 1 ||
            BIO_meth_set_read_ex(made, link_read) != 1 ||
            BIO_meth_set_ctrl(made, link_ctrl) != 1) {
            throw std::logic_error("internal error: cannot set up the TLS transport");
        }
        return made;
    }();
    return method;
}

}  // namespace

void TlsClientConfig::Free::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

std::string_view built_in_roots_pem() {
    return {reinterpret_cast<const char*>(built_in_roots::kPem), built_in_roots::kPemSize};
}

std::size_t built_in_root_count() { return built_in_roots::kCount; }

Result<TlsClientConfig> build_tls_client_config() {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) return std::unexpected(openssl_failure("cannot create the TLS context"));
    // Takes ownership at once, so every early return below frees the context.
    TlsClientConfig config(made);
    if (SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(made, TLS1_3_VERSION) != 1) {
        return std::unexpected(openssl_failure("cannot set the TLS versions"));
    }
    // Without this flag an OpenSSL client finishes the handshake even when the certificate check
    // has failed.
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    // Only the compiled-in roots: the context never looks at the system's certificate folders.
    X509_STORE* store = SSL_CTX_get_cert_store(made);
    auto added = add_pem_certificates(store, built_in_roots_pem());
    if (!added) return std::unexpected(added.error());
    // Parsing stops quietly where no further start line is found, so only this comparison notices
    // a text that lost certificates at its end.
    if (*added != built_in_root_count()) {
        return fail("the built-in roots hold {} certificates instead of {}", *added,
                    built_in_root_count());
    }
#ifdef VORLEN_TEST_HOOKS
    {
        std::lock_guard lock(test_roots().mutex);
        test_roots().config_built = true;
        for (const auto& pem : test_roots().pems) {
            auto extra = add_pem_certificates(store, pem);
            if (!extra) return std::unexpected(extra.error());
        }
    }
#endif
    return config;
}

const TlsClientConfig& tls_client_config() {
    static std::once_flag once;
    static std::unique_ptr<TlsClientConfig> shared;
    // Concurrent first callers wait for the one that builds. If the build throws, the flag stays
    // unset and the next call builds again.
    std::call_once(once, [] {
        auto built = build_tls_client_config();
        if (!built) {
            throw std::logic_error("internal error: cannot build the TLS client configuration: " +
                                   built.error().full_text());
        }
        shared = std::make_unique<TlsClientConfig>(std::move(*built));
    });
    return *shared;
}

#ifdef VORLEN_TEST_HOOKS
Result<void> add_test_root_certificate(std::string_view pem) {
    // Parsing without a store reports a malformed root here, before it could make the shared
    // configuration fail to build.
    auto count = add_pem_certificates(nullptr, pem);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return fail("no certificate in the test root");
    std::lock_guard lock(test_roots().mutex);
    if (test_roots().config_built) return fail("the TLS client configuration is already built");
    test_roots().pems.emplace_back(pem);
    return {};
}
#endif

Result<std::unique_ptr<TlsStream>> TlsStream::start(const TlsClientConfig& config, TcpStream tcp,
                                                    std::string_view server_name) {
    // The BIO keeps a pointer to link_, so the stream lives on the heap and must not move. From
    // here on the destructor cleans up after any early return.
    std::unique_ptr<TlsStream> stream(new TlsStream(std::move(tcp)));
    ERR_clear_error();
    stream->ssl_ = SSL_new(config.context());
    if (stream->ssl_ == nullptr) {
        return std::unexpected(openssl_failure("cannot start a TLS connection"));
    }
    BIO* bio = BIO_new(link_method());
    if (bio == nullptr) return std::unexpected(openssl_failure("cannot start a TLS connection"));
    BIO_set_data(bio, &stream->link_);
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    // The same BIO serves both directions. The SSL object now owns it and SSL_free releases it.
    SSL_set_bio(stream->ssl_, bio, bio);

    std::string name(server_name);
    in_addr ipv4{};
    bool named = true;
    if (inet_pton(AF_INET, name.c_str(), &ipv4) == 1) {
        // No SNI for an address: the certificate must list the address itself.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream->ssl_), name.c_str()) == 1;
    } else {
        // A pattern whose wildcard covers only part of a label, such as www*, no longer matches; a
        // wildcard for a whole label still does.
        SSL_set_hostflags(stream->ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // The first call sends the name so that the server can choose its certificate, the second
        // makes verification compare it. Without the second, a valid certificate for any other
        // host would pass.
        named = SSL_set_tlsext_host_name(stream->ssl_, name.c_str()) == 1 &&
                SSL_set1_host(stream->ssl_, name.c_str()) == 1;
    }
    if (!named) return std::unexpected(openssl_failure("cannot start a TLS connection"));
    // This only selects the client role; nothing is sent yet.
    SSL_set_connect_state(stream->ssl_);
    return stream;
}

// The body runs before link_ is destroyed, which matters because the BIO freed here points to it.
// No close_notify is sent.
TlsStream::~TlsStream() { SSL_free(ssl_); }

// Picks the most specific cause first: the socket's own error, then the certificate verdict, then
// OpenSSL's queue, then a plain close, and only at the end the bare code.
Error TlsStream::failure(int ssl_error) {
    if (link_.socket_error) {
        ERR_clear_error();
        // Taking the error out keeps a later failure from reporting it again.
        return *std::exchange(link_.socket_error, std::nullopt);
    }
    // The verdict names the actual fault, such as an expired certificate, where the queue would
    // only say that verification failed.
    long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        return Error(X509_verify_cert_error_string(verified));
    }
    std::string reason = take_openssl_reason();
    if (!reason.empty()) return Error(reason);
    if (ssl_error == SSL_ERROR_SYSCALL || link_.at_end) {
        return Error("the connection was closed");
    }
    return Error(fmt::format("TLS error {}", ssl_error));
}

Result<std::size_t> TlsStream::read_some(std::span<std::uint8_t> buffer) {
    // Once the end is seen, every further read returns 0 without calling OpenSSL.
    if (ended_) return 0;
    ERR_clear_error();
    std::size_t got = 0;
    int done = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
    if (done == 1) return got;
    int code = SSL_get_error(ssl_, done);
    // The peer sent close_notify, so this is a proper end and unclean_end_ stays empty.
    if (code == SSL_ERROR_ZERO_RETURN) {
        ended_ = true;
        return 0;
    }
    // Only peeked at, because failure still needs the entry when the test below does not match.
    unsigned long first = ERR_peek_error();
    if (code == SSL_ERROR_SSL && ERR_GET_LIB(first) == ERR_LIB_SSL &&
        ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The peer closed without close_notify: an end, but one that proves nothing.
        ended_ = true;
        unclean_end_ = Error(take_openssl_reason());
        return 0;
    }
    return std::unexpected(failure(code));
}

Result<void> TlsStream::write_all(ByteSpan bytes) {
    // Empty input makes no OpenSSL call, so it does not start the handshake either.
    while (!bytes.empty()) {
        ERR_clear_error();
        std::size_t written = 0;
        int done = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
        // Part of the data may already have gone out by now; the caller is not told how much.
        if (done != 1) return std::unexpected(failure(SSL_get_error(ssl_, done)));
        bytes = bytes.subspan(written);
    }
    return {};
}

// Every TLS record goes straight to the socket, so there is nothing left to push.
Result<void> TlsStream::flush() { return {}; }

}  // namespace vorlen
