// Reading a full pool file (16 MiB of transactions in binary form, the pool cap), against parsing
// the same text with nlohmann's own document as the baseline. Target: at most twice the baseline.
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ledger/tx.hpp"
#include "ledger/tx_json.hpp"
#include "util/json.hpp"

namespace {

using vorlen::Transaction;

// Ordinary transfers: one input with a ring of 16, two outputs, a 736-byte range proof.
const std::string& pool_file_text() {
    // Built once, on the first call, and shared by the three benchmarks; each calls this before
    // its loop, so generation is not timed.
    static const std::string text = [] {
        std::mt19937_64 rng(1);
        // Overwrites the bytes a container already holds and adds none, so vectors must be resized
        // before they are filled.
        auto fill = [&](auto& bytes) {
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        };
        constexpr std::uint64_t cap = 16u << 20;
        // Sums transaction weights, not JSON text length, since the cap applies to the weights.
        std::uint64_t total = 0;
        std::string out = "[";
        while (true) {
            Transaction tx;
            tx.version = 1;
            tx.inputs.resize(1);
            // The shift leaves 24 bits, so ring entries stay below 16777216.
            for (std::uint64_t i = 0; i < 16; ++i) tx.inputs[0].ring.push_back(rng() >> 40);
            fill(tx.inputs[0].key_image);
            fill(tx.inputs[0].pseudo_out);
            tx.outputs.resize(2);
            for (auto& output : tx.outputs) {
                fill(output.key);
                fill(output.commitment);
                fill(output.enc_amount);
            }
            fill(tx.tx_public);
            // Keeps 34 bits, so the fee is below 17179869184.
            tx.fee = rng() >> 30;
            tx.range_proof.resize(736);
            fill(tx.range_proof);
            tx.signatures.resize(1);
            fill(tx.signatures[0].c0);
            tx.signatures[0].s.resize(16);
            for (auto& s : tx.signatures[0].s) fill(s);
            fill(tx.signatures[0].d);
            const std::uint64_t weight = vorlen::transaction_weight(tx);
            // The transaction that would pass the cap is dropped, so the total never exceeds
            // 16777216: with 16777000 used, a weight of 216 still fits and 217 ends the loop.
            if (total + weight > cap) break;
            total += weight;
            // A length of 1 means only the opening bracket is there, so the first transaction gets
            // no comma.
            if (out.size() > 1) out.push_back(',');
            vorlen::json_write_transaction(tx, out);
        }
        out.push_back(']');
        return out;
    }();
    return text;
}

void BM_ReadPoolFile(benchmark::State& state) {
    const std::string& text = pool_file_text();
    for (auto _ : state) {
        auto list = vorlen::json_read_transaction_list(vorlen::as_bytes(text));
        if (!list) state.SkipWithError(list.error().full_text().c_str());
        benchmark::DoNotOptimize(list);
    }
    // Counts the JSON text read, which is not the binary weight the cap limits.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPoolFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same text into the project's document, as the wallet interface parses a request.
void BM_ParseDocument(benchmark::State& state) {
    const std::string& text = pool_file_text();
    for (auto _ : state) {
        auto doc = vorlen::json_parse(text);
        if (!doc) state.SkipWithError(doc.error().full_text().c_str());
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NlohmannDomBaseline(benchmark::State& state) {
    const std::string& text = pool_file_text();
    for (auto _ : state) {
        // Throws on malformed text instead of returning an error, so there is no result to check.
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannDomBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
