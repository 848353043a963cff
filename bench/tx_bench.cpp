/*
 * Times weighing, encoding, decoding and hashing one synthetic transaction, plus hashing a fixed
 * 32-byte input to a point. Each transaction case prepares its input before the loop, so building
 * it is not timed.
 */
#include <benchmark/benchmark.h>

#include "ledger/ids.hpp"
#include "ledger/tx.hpp"

namespace {

using namespace vorlen;

// A typical transfer: two inputs with rings of 16, two outputs, the 736-byte proof.
Transaction typical_transfer() {
    Transaction tx;
    tx.version = 1;
    for (int i = 0; i < 2; ++i) {
        TxInput input;
        // Input 0 gets 0, 1000, ... 15000 and input 1 gets 1, 1001, ... 15001, so the rings share
        // no entry.
        for (std::uint64_t j = 0; j < 16; ++j) input.ring.push_back(1000 * j + i);
        tx.inputs.push_back(input);
        // The vector's 16 entries match the ring's size; change both together.
        tx.signatures.push_back(RingSignature{{}, std::vector<Bytes32>(16), {}});
    }
    tx.outputs.resize(2);
    // Filler bytes: only the length is realistic.
    tx.range_proof.assign(736, 0x5a);
    return tx;
}

void BM_TransactionWeight(benchmark::State& state) {
    const Transaction tx = typical_transfer();
    for (auto _ : state) benchmark::DoNotOptimize(transaction_weight(tx));
}
BENCHMARK(BM_TransactionWeight);

void BM_TransactionToBytes(benchmark::State& state) {
    const Transaction tx = typical_transfer();
    for (auto _ : state) benchmark::DoNotOptimize(transaction_to_bytes(tx));
}
BENCHMARK(BM_TransactionToBytes);

void BM_DecodeTransaction(benchmark::State& state) {
    const Bytes bytes = transaction_to_bytes(typical_transfer());
    for (auto _ : state) {
        // A new cursor each round makes every decode start at the first byte.
        ByteCursor cursor(bytes);
        benchmark::DoNotOptimize(decode_transaction(cursor));
    }
}
BENCHMARK(BM_DecodeTransaction);

void BM_TransactionId(benchmark::State& state) {
    const Transaction tx = typical_transfer();
    for (auto _ : state) benchmark::DoNotOptimize(transaction_id(tx));
}
BENCHMARK(BM_TransactionId);

void BM_HashToPoint(benchmark::State& state) {
    const Bytes32 input{};
    for (auto _ : state) benchmark::DoNotOptimize(hash_to_point(input));
}
BENCHMARK(BM_HashToPoint);

}  // namespace
