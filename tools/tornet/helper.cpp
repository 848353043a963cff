// tornet-helper: the small network programs the private Tor test network needs.
//
//   serve PORTFILE          target server on 127.0.0.1: HTTP answer for "GET ", echo otherwise
//   fetch SOCKS HOST PORT   one GET through a SOCKS5 proxy; exit 0 only when the known body returns
//   free-port               print a port that is free on 127.0.0.1 at this moment
//
// Plain POSIX C++ on purpose: it must build and run without the wallet's library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The tests compare against the same text; keep both in step.
constexpr std::string_view kBody = "tornet target says hello\n";

// Ends a fetch that Tor leaves hanging, so a retry loop can go on.
constexpr int kFetchTimeoutSeconds = 30;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "tornet-helper: %s\n", what.c_str());
    std::exit(1);
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binds a fresh TCP socket to 127.0.0.1:0 and returns it with the port the system chose.
int bind_loopback_any(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die(errno_text("socket"));
    sockaddr_in addr = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die(errno_text("bind"));
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die(errno_text("getsockname"));
    }
    port = ntohs(addr.sin_port);
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to `want` bytes; fewer only at the peer's end or on an error.
std::string recv_some(int fd, std::size_t want) {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
        std::size_t room = std::min(sizeof buf, want - got.size());
        ssize_t n = ::recv(fd, buf, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

void write_file_atomically(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        if (!out.flush()) die("writing " + tmp.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) die("renaming " + tmp.string() + ": " + ec.message());
}

void serve_connection(int raw) {
    Fd fd(raw);
    // A short request may come in pieces; four bytes decide between the two services.
    std::string head = recv_some(fd.get(), 4);
    if (head == "GET ") {
        // Drain the request head so the client never sees a reset while it is still sending.
        std::string request = head;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n";
        answer += kBody;
        send_all(fd.get(), answer);
        ::shutdown(fd.get(), SHUT_WR);
        return;
    }
    if (!send_all(fd.get(), head)) return;
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!send_all(fd.get(), std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
    ::shutdown(fd.get(), SHUT_WR);
}

int serve(const std::filesystem::path& port_file) {
    std::uint16_t port = 0;
    int listener = bind_loopback_any(port);
    if (::listen(listener, 64) != 0) die(errno_text("listen"));
    // The PID file sits beside the port file, where the network's stop command looks for it.
    write_file_atomically(port_file.parent_path() / "pid", std::to_string(::getpid()) + "\n");
    write_file_atomically(port_file, std::to_string(port) + "\n");
    for (;;) {
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            die(errno_text("accept"));
        }
        std::thread(serve_connection, conn).detach();
    }
}

std::uint16_t parse_port(const char* text) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 65535) {
        die(std::string("not a port: ") + text);
    }
    return static_cast<std::uint16_t>(value);
}

// "127.0.0.1:9050" -> its port; the SOCKS proxy of the test network is always on loopback.
std::uint16_t parse_socks(const std::string& text) {
    constexpr std::string_view prefix = "127.0.0.1:";
    if (text.rfind(prefix, 0) != 0) die("SOCKS address must be 127.0.0.1:PORT: " + text);
    return parse_port(text.c_str() + prefix.size());
}

int fetch(const std::string& socks, const std::string& host, std::uint16_t port) {
    if (host.empty() || host.size() > 255) die("host name must be 1 to 255 bytes");
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) die(errno_text("socket"));
    timeval timeout{kFetchTimeoutSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr = loopback(parse_socks(socks));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        die(errno_text(("connecting to " + socks).c_str()));
    }

    if (!send_all(fd.get(), std::string("\x05\x01\x00", 3))) die("SOCKS greeting not sent");
    if (recv_some(fd.get(), 2) != std::string("\x05\x00", 2)) die("SOCKS proxy refused no-login");

    // The name goes unresolved (ATYP 3): Tor resolves it at the exit, or it is an onion.
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    if (!send_all(fd.get(), request)) die("SOCKS request not sent");
    std::string reply = recv_some(fd.get(), 4);
    if (reply.size() != 4 || reply[0] != 5) die("no SOCKS reply");
    if (reply[1] != 0) die("SOCKS CONNECT failed with reply code " + std::to_string(static_cast<unsigned char>(reply[1])));
    std::size_t rest = 0;
    switch (reply[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
        std::string len = recv_some(fd.get(), 1);
        if (len.size() != 1) die("short SOCKS reply");
        rest = static_cast<unsigned char>(len[0]) + 2u;
        break;
    }
    default: die("bad address type in SOCKS reply");
    }
    if (recv_some(fd.get(), rest).size() != rest) die("short SOCKS reply");

    if (!send_all(fd.get(), "GET / HTTP/1.0\r\n\r\n")) die("request not sent");
    std::string answer = recv_some(fd.get(), 1 << 20);
    std::size_t split = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || split == std::string::npos ||
        answer.substr(split + 4) != kBody) {
        die("unexpected answer from " + host + ":" + std::to_string(port));
    }
    return 0;
}

// Ports come from below the system's ephemeral range (32768 and up on Linux): a port the system
// handed out could be taken by any outgoing connection before tor binds it.
int free_port() {
    std::random_device seed;
    std::mt19937 rng(seed());
    std::uniform_int_distribution<int> pick(10000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(rng));
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die(errno_text("socket"));
        Fd holder(fd);
        sockaddr_in addr = loopback(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::printf("%u\n", static_cast<unsigned>(port));
            return 0;
        }
    }
    die("no free port below the ephemeral range");
}

[[noreturn]] void usage() {
    die("usage: tornet-helper serve PORTFILE | fetch SOCKS HOST PORT | free-port");
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) usage();
    std::string_view command = argv[1];
    if (command == "serve" && argc == 3) return serve(argv[2]);
    if (command == "fetch" && argc == 5) return fetch(argv[2], argv[3], parse_port(argv[4]));
    if (command == "free-port" && argc == 2) return free_port();
    usage();
}
