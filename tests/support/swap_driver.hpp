// Two sides of a swap run end to end: each side with its own wallet keys, swaps file, `TonSide`
// on the fake TON APIs and `NodeSwapAccess` on one running node. The driver does what a swap
// worker does (reload, find, copy, advance) until every driven side waits, then mines one block
// and moves the one clock on; it never sleeps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ids.hpp"
#include "support/fake_ton_api.hpp"
#include "support/swap_node.hpp"
#include "swap/engine.hpp"
#include "swap/swap_store.hpp"
#include "swap/ton_side.hpp"
#include "ton/api.hpp"
#include "ton/keys.hpp"
#include "ton/rest_api.hpp"
#include "ton/sent_messages.hpp"

namespace vorlen::test_support {

struct SwapSide {
    std::string name;
    WalletKeys keys;
    ton::TonKeys ton_keys;
    std::filesystem::path swaps_file;
    std::shared_ptr<TestApiClock> api_clock = std::make_shared<TestApiClock>();
    std::unique_ptr<ton::SentMessages> sent;
    std::unique_ptr<swap::TonSide> ton;
    std::unique_ptr<NodeSwapAccess> node;
    std::string id;
    // Every distinct transaction this side handed to its node, by id.
    std::map<Hash32, Transaction> submitted;
    std::vector<std::string> waits;
    std::vector<std::string> errors;
    bool driven = true;

    swap::Swap stored() const {
        auto swaps = swap::swap_store_load(swaps_file, swap::swap_store_key(keys).span());
        if (!swaps) throw std::runtime_error(swaps.error().full_text());
        for (const swap::Swap& s : *swaps)
            if (s.id == id) return s;
        throw std::runtime_error("no swap " + id);
    }
    bool done() const { return stored().state.kind == swap::SwapState::Done; }
};

inline Result<std::unique_ptr<SwapSide>> make_swap_side(std::string name, const WalletKeys& keys,
                                                         std::uint8_t ton_seed_fill,
                                                         const std::filesystem::path& folder,
                                                         FakeTonApi& fake, Node& node) {
    auto side = std::make_unique<SwapSide>();
    side->name = std::move(name);
    side->keys = keys;
    std::array<std::uint8_t, ton::kTonSeedBytes> seed{};
    seed.fill(ton_seed_fill);
    side->ton_keys = ton::ton_keys_from_seed(seed, true);
    side->swaps_file = swap::swap_store_path(folder / (side->name + ".json"));
    side->sent = std::make_unique<ton::SentMessages>(fake.unix_clock());
    auto rpc = ton::TonRpcClient::with_urls(fake.proxy(), {fake.rpc_url()}, side->api_clock);
    auto rest = ton::TonRestClient::with_base_url(fake.proxy(), fake.rest_base_url(), side->api_clock);
    auto ton = swap::TonSide::create(rpc, rest, side->ton_keys, fake.unix_clock(), *side->sent,
                                     side->api_clock);
    if (!ton) return std::unexpected(ton.error());
    side->ton = std::move(*ton);
    side->node = std::make_unique<NodeSwapAccess>(node);
    SwapSide* raw = side.get();
    side->node->on_submit([raw](const Transaction& tx) {
        raw->submitted.emplace(transaction_id(tx), clone_transaction(tx));
    });
    return side;
}

class SwapDriver {
public:
    SwapDriver(FakeTonApi& fake, Node& node, WalletAddress miner)
        : fake_(fake), node_(node), miner_(std::move(miner)) {}

    std::vector<SwapSide*> sides;
    // Runs after every pass of a side, with the side's stored swap.
    std::function<void(SwapSide&, const swap::Swap&)> after_pass;

    // One worker's steps for `side` until it waits (or errs, or is done). False when the step
    // budget ran out.
    bool run_side(SwapSide& side) {
        for (int step = 0; step < 40; ++step) {
            auto store = swap::swap_store_open(side.swaps_file, side.keys);
            if (!store) {
                side.errors.push_back(store.error().full_text());
                return true;
            }
            auto found = swap::swap_store_find(*store, side.id);
            if (!found) {
                side.errors.push_back(found.error().full_text());
                return true;
            }
            swap::Swap copy = **found;
            if (copy.state.kind == swap::SwapState::Done) return true;
            swap::SwapContext ctx{side.keys, *side.ton, *side.node, *store,
                                  swap::swap_timing(Network::Regtest), fake_.unix_clock()};
            auto result = swap::advance_swap(copy, ctx);
            if (after_pass) after_pass(side, side.stored());
            if (!result) {
                side.errors.push_back(result.error().full_text());
                return true;
            }
            if (!result->moved()) {
                side.waits.push_back(*result->waiting);
                return true;
            }
        }
        return false;
    }

    Result<void> move_to(std::uint64_t unix_seconds) {
        now_ = unix_seconds;
        return fake_.move_time(unix_seconds);
    }
    std::uint64_t now() const { return now_; }
    void start_at(std::uint64_t unix_seconds) { now_ = unix_seconds; }

    // Rounds of every driven side's steps, a block and 10 s, until `until` holds (checked after
    // each round) or `rounds` are spent. True when `until` held.
    bool run(const std::function<bool()>& until, int rounds = 80) {
        for (int round = 0; round < rounds; ++round) {
            for (SwapSide* side : sides)
                if (side->driven && !run_side(*side)) return false;
            if (until()) return true;
            if (!mine_swap_block(node_, miner_)) return false;
            if (!move_to(now_ + 10)) return false;
        }
        return until();
    }

    bool all_done() const {
        return std::all_of(sides.begin(), sides.end(),
                           [](const SwapSide* side) { return !side->driven || side->done(); });
    }

private:
    FakeTonApi& fake_;
    Node& node_;
    WalletAddress miner_;
    std::uint64_t now_ = 0;
};

}  // namespace vorlen::test_support
