// A connection as the HTTP answer reader sees it, whether plain TCP or TLS over TCP.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "net/socket.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Reads at least one byte into `buffer`, or 0 at the end of the connection.
    virtual Result<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
    virtual Result<void> write_all(ByteSpan bytes) = 0;
    virtual Result<void> flush() = 0;

    // After read_some gave 0: why the end was not a proper one, when it was not (a TLS peer that
    // closed without its close_notify). A plain connection has no such notion.
    virtual std::optional<Error> unclean_end() const { return std::nullopt; }
};

// The stream of a plain TCP connection, which it owns.
class PlainStream final : public ByteStream {
public:
    explicit PlainStream(TcpStream tcp) : tcp_(std::move(tcp)) {}

    Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
    Result<void> write_all(ByteSpan bytes) override;
    Result<void> flush() override;

private:
    TcpStream tcp_;
};

}  // namespace vorlen
