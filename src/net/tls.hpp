// The TLS client: one process-wide OpenSSL client context that trusts only the root certificates
// compiled into the program, and a TLS stream over a TCP connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <openssl/types.h>

#include "net/byte_stream.hpp"
#include "net/socket.hpp"
#include "util/error.hpp"

namespace vorlen {

// TLS 1.2 and 1.3 with the provider's default ciphers and groups, server certificates checked
// against the built-in roots, no client certificate, no ALPN.
class TlsClientConfig {
public:
    explicit TlsClientConfig(SSL_CTX* context) : context_(context) {}
    SSL_CTX* context() const { return context_.get(); }

private:
    struct Free {
        void operator()(SSL_CTX* context) const;
    };
    std::unique_ptr<SSL_CTX, Free> context_;
};

Result<TlsClientConfig> build_tls_client_config();

// The shared configuration, built on the first call from any thread. A failure to build it is a
// broken invariant and throws.
const TlsClientConfig& tls_client_config();

// The compiled-in roots: concatenated PEM, and how many certificates the build step counted.
std::string_view built_in_roots_pem();
std::size_t built_in_root_count();

#ifdef VORLEN_TEST_HOOKS
// Trusts one more root (PEM) besides the built-in ones. Only test builds have it, and it takes
// effect only when called before the configuration is first built.
Result<void> add_test_root_certificate(std::string_view pem);
#endif

// A TLS client connection over a TCP connection, which it owns. The handshake runs during the first
// write. Reads and writes go through the TCP stream, so its time-outs and error texts hold.
class TlsStream final : public ByteStream {
public:
    // `server_name` is an IPv4 literal (checked against the certificate's IP addresses, no SNI)
    // or a DNS name (sent as SNI and checked without partial wildcards).
    static Result<std::unique_ptr<TlsStream>> start(const TlsClientConfig& config, TcpStream tcp,
                                                    std::string_view server_name);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
    Result<void> write_all(ByteSpan bytes) override;
    Result<void> flush() override;
    std::optional<Error> unclean_end() const override { return unclean_end_; }

    // What the BIO under the TLS connection reaches.
    struct Link {
        TcpStream tcp;
        std::optional<Error> socket_error;
        bool at_end = false;
    };

private:
    explicit TlsStream(TcpStream tcp) : link_{std::move(tcp), std::nullopt, false} {}
    Error failure(int ssl_error);

    Link link_;
    SSL* ssl_ = nullptr;
    bool ended_ = false;
    std::optional<Error> unclean_end_;
};

}  // namespace vorlen
