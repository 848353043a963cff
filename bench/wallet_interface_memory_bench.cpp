// What the wallet interface's readers cost in memory against hostile lines, in a Release build
// with test hooks.
//
// BM_NodeProgramPeak/<shape>: the node program `vorlen` on a fresh folder of the private test
// chain, while 32 clients at once each send one request line of the largest size (4 MiB) of one
// shape and read its answer. "peak_mb" is the program's peak resident size (VmHWM) afterwards,
// "idle_mb" before the clients came. Bound: peak_mb under 300.
//
// BM_ClientPeak/<shape>: this process as a client syncing from a fake node that answers with a
// line that never ends. "above_idle_mb" is how far the peak resident size rose over the resident
// size before the sync. Bound: above_idle_mb under 64.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ledger/compact.hpp"
#include "support/hostile_lines.hpp"
#include "support/loopback.hpp"
#include "support/node_program.hpp"
#include "support/test_files.hpp"
#include "wallet_interface/client.hpp"
#include "wallet_interface/messages.hpp"

namespace {

using namespace vorlen;
using namespace std::chrono_literals;

constexpr std::size_t kClients = 32;

// A field of /proc/<pid>/status in megabytes ("VmHWM", "VmRSS").
double status_mb(const std::string& pid, std::string_view field) {
    std::ifstream file("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':')
            continue;
        return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return -1;
}

// The request lines of the largest size, by shape: the members a request does not use made of
// empty objects (in one array, or each under a key of its own), the shortest distinct keys, the
// longest strings a line may hold, one ring of two million numbers, arrays as deep as they may go.
std::string request_line(std::string_view shape) {
    const std::size_t size = wi::kRequestLineLimit;
    std::size_t at = 0;
    if (shape == "empty_objects")
        return test_support::repeated(R"({"method":"info","x":[)", "{}", 0, at, "]}", size);
    if (shape == "objects_under_keys" || shape == "shortest_keys") {
        std::string line = R"({"method":"info")";
        const char* member = shape == "shortest_keys" ? ",\"{:x}\":0" : ",\"{}\":{{}}";
        for (std::size_t i = 0; line.size() < size - 32; ++i)
            line += fmt::format(fmt::runtime(member), i);
        return line + "}";
    }
    if (shape == "strings")
        return test_support::repeated(R"({"method":"info","x":[)",
                                      "\"" + std::string(wi::kFreeTextLimit, 's') + "\"", 0, at,
                                      "]}", size);
    if (shape == "ring")
        return test_support::repeated(R"({"method":"submit_tx","tx":{"inputs":[{"ring":[)", "7", 0,
                                      at, "]}]}}", size);
    const std::string deep = std::string(62, '[') + std::string(62, ']');
    return test_support::repeated(R"({"method":"info","x":[)", deep, 0, at, "]}", size);
}

void BM_NodeProgramPeak(benchmark::State& state, std::string shape) {
    const std::string line = request_line(shape) + "\n";
    for (auto _ : state) {
        test_support::TempFolder folder;
        test_support::TempFolder logs;
        test_support::NodeProgram node(
            test_support::NodeProgram::regtest_arguments(folder.path() / "chain"), logs.path(), 1);
        node.wait_ready();
        const std::string pid = std::to_string(node.pid());
        const double idle = status_mb(pid, "VmHWM");
        std::latch connected(kClients);
        std::atomic<std::size_t> answered{0};
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                auto stream = TcpStream::connect(node.wallet_address(), 10s);
                connected.arrive_and_wait();
                if (!stream) return;
                (void)stream->set_read_timeout(120s);
                if (!stream->write_all(as_bytes(line))) return;
                p2p::StreamReader source(*stream);
                wi::LineReader lines(source);
                auto answer = wi::read_line_limited(lines, wi::kAnswerLineLimit);
                if (answer && *answer) ++answered;
            });
        }
        for (std::thread& client : clients) client.join();
        state.counters["idle_mb"] = idle;
        state.counters["peak_mb"] = status_mb(pid, "VmHWM");
        state.counters["answered"] = static_cast<double>(answered.load());
        if (answered.load() != kClients) state.SkipWithError("not every line was answered");
    }
}

// A fake node that answers the status request with a status of `blocks` blocks (or, with none,
// with `head` at once) and the page request with `head`, then `filler` for ever.
class EndlessNode {
  public:
    EndlessNode(std::optional<std::uint64_t> blocks, std::string head, std::string filler)
        : server_([this, blocks, head = std::move(head), filler = std::move(filler)](
                      TcpStream& stream, std::size_t) {
              p2p::StreamReader source(stream);
              wi::LineReader lines(source);
              if (auto line = wi::read_line_limited(lines, wi::kRequestLineLimit); !line || !*line)
                  return;
              if (blocks) {
                  Status status;
                  status.height = *blocks;
                  status.fee_rate = {wi::kStatusBaseReward, 300000};
                  const std::string answer =
                      wi::response_json(wi::StatusAnswer{wi::status_hex(status)}) + "\n";
                  if (!stream.write_all(as_bytes(answer))) return;
                  if (auto line = wi::read_line_limited(lines, wi::kRequestLineLimit);
                      !line || !*line)
                      return;
              }
              if (!stream.write_all(as_bytes(head))) return;
              std::string block;
              while (block.size() < 65536) block += filler;
              while (stream.write_all(as_bytes(block))) {
              }
          }) {}
    std::string text() const { return server_.address().to_string(); }

  private:
    test_support::LoopbackServer server_;
};

void BM_ClientPeak(benchmark::State& state, std::string shape) {
    for (auto _ : state) {
        std::optional<EndlessNode> node;
        if (shape == "status_data")
            node.emplace(std::nullopt, R"({"status":{"data":")", "00");
        else if (shape == "page_data")
            node.emplace(1, R"({"compact_blocks":{"data":"0100000000000000)", "00");
        else if (shape == "unknown_string")
            node.emplace(std::nullopt, R"({"status":{"data":"00","x":")", "s");
        else
            node.emplace(std::nullopt, R"({"status":{"data":"00","x":[)", "0,");
        const double idle = status_mb("self", "VmRSS");
        // The peak from here on.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        auto view = wi::sync_from_node(node->text(), Network::Regtest, std::nullopt);
        state.counters["above_idle_mb"] = status_mb("self", "VmHWM") - idle;
        state.counters["idle_mb"] = idle;
        if (view)
            state.SkipWithError("the endless line was taken for an answer");
        else
            state.SetLabel(view.error().full_text().substr(0, 60));
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_NodeProgramPeak, empty_objects, std::string("empty_objects"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NodeProgramPeak, objects_under_keys, std::string("objects_under_keys"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NodeProgramPeak, shortest_keys, std::string("shortest_keys"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NodeProgramPeak, strings, std::string("strings"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NodeProgramPeak, ring, std::string("ring"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NodeProgramPeak, deep_arrays, std::string("deep_arrays"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_ClientPeak, status_data, std::string("status_data"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientPeak, page_data, std::string("page_data"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientPeak, unknown_string, std::string("unknown_string"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientPeak, unknown_array, std::string("unknown_array"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
