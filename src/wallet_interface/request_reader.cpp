// Reading a request as its line arrives. Nothing of the line is held: of the members the request
// does not use only a keyed hash of each key is kept (to refuse a key given twice), and the
// transaction of "submit_tx" is filled while it is read, each of its lists held to the consensus
// limits, so that what a line costs is what a request may hold, not what the line is made of.
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "crypto/random_source.hpp"
#include "crypto/range_proof.hpp"
#include "ledger/transfer_check.hpp"
#include "ledger/tx_json.hpp"
#include "util/json_stream.hpp"
#include "util/secret_json.hpp"
#include "wallet_interface/message_forms.hpp"
#include "wallet_interface/messages.hpp"

namespace vorlen::wi {

TxListCaps request_tx_caps() {
    return TxListCaps{.inputs = kMaxInputs,
                      .ring = kRingSize,
                      .outputs = kTransferOutputs,
                      .signatures = kMaxInputs,
                      .responses = kRingSize,
                      .range_proof = range_proof_size(kTransferOutputs)};
}

namespace {

// A keyed 64-bit hash of a key, with a secret of this process, so that a sender cannot line up
// keys that look alike to the set below. Two different keys of one request share a hash with a
// chance of about n² / 2^65 for n keys: far below one in a million for the most a line can hold.
std::uint64_t key_hash(std::string_view key) {
    static const auto secret = [] {
        std::array<std::uint8_t, crypto_shorthash_KEYBYTES> bytes{};
        os_random().fill(bytes);
        return bytes;
    }();
    std::array<std::uint8_t, crypto_shorthash_BYTES> hash{};
    crypto_shorthash(hash.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     secret.data());
    std::uint64_t value = 0;
    std::memcpy(&value, hash.data(), sizeof value);
    return value;
}

// The hashes of a request's keys in buckets of 4 KiB, chosen by the low bits of a hash through a
// directory of 2^depth entries (extendible hashing): a full bucket splits in two by one more bit,
// and only the directory doubles. So the set grows a bucket at a time, every bucket allocated once,
// and stays near twelve bytes a key without ever holding an old and a new table at once.
class KeyHashSet {
  public:
    // False when the hash is there already.
    bool insert(std::uint64_t hash) {
        if (directory_.empty()) {
            buckets_.push_back(std::make_unique<Bucket>());
            directory_.push_back(buckets_.back().get());
        }
        for (;;) {
            Bucket& bucket = *directory_[hash & (directory_.size() - 1)];
            const auto end = bucket.hashes.begin() + bucket.count;
            if (std::find(bucket.hashes.begin(), end, hash) != end) return false;
            if (bucket.count < kSlots) {
                bucket.hashes[bucket.count++] = hash;
                return true;
            }
            // Distinct keyed hashes part within a few bits; this depth is never reached.
            if (bucket.depth == kMaxDepth) {
                if (std::find(overflow_.begin(), overflow_.end(), hash) != overflow_.end())
                    return false;
                overflow_.push_back(hash);
                return true;
            }
            split(bucket);
        }
    }

  private:
    static constexpr std::size_t kSlots = 510;
    static constexpr std::uint32_t kMaxDepth = 40;

    struct Bucket {
        std::uint32_t depth = 0;  // the low bits that all its hashes share
        std::uint32_t count = 0;
        std::array<std::uint64_t, kSlots> hashes;
    };

    void split(Bucket& full) {
        if ((std::size_t{1} << full.depth) == directory_.size()) {
            const std::size_t size = directory_.size();
            directory_.resize(2 * size);
            std::copy_n(directory_.begin(), size, directory_.begin() + size);
        }
        const std::uint64_t bit = std::uint64_t{1} << full.depth;
        auto sibling = std::make_unique<Bucket>();
        ++full.depth;
        sibling->depth = full.depth;
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < full.count; ++i) {
            const std::uint64_t hash = full.hashes[i];
            if (hash & bit)
                sibling->hashes[sibling->count++] = hash;
            else
                full.hashes[kept++] = hash;
        }
        full.count = kept;
        for (std::size_t i = 0; i < directory_.size(); ++i)
            if (directory_[i] == &full && (i & bit) != 0) directory_[i] = sibling.get();
        buckets_.push_back(std::move(sibling));
    }

    std::vector<Bucket*> directory_;
    std::vector<std::unique_ptr<Bucket>> buckets_;
    std::vector<std::uint64_t> overflow_;
};

using forms::RequestKey;

// One member value that the request uses, as far as its reader needs it.
struct UsedValue {
    bool present = false;
    JsonPosition at{0, 0};
    std::string_view type;  // as json_type_name names it
    std::string text;       // a string, or the raw text of a number that is not unsigned
    std::uint64_t number = 0;
    bool is_unsigned = false;
};

// Walks the request's events as they arrive and keeps only what the request uses. Faults that
// the checks after the scan report in their own order (a repeated key, a transaction that does
// not read) are noted and the scan goes on, so that a syntax fault later in the line still comes
// first.
class RequestScan final : public JsonStreamEvents {
  public:
    std::size_t string_limit() const override { return kFreeTextLimit; }

    bool null(JsonPosition at) override {
        return scalar(
            at, "null", [&](JsonEvents& tx) { return tx.null(at); }, [](UsedValue&) {});
    }
    bool boolean(bool flag, JsonPosition at) override {
        return scalar(
            at, "boolean", [&](JsonEvents& tx) { return tx.boolean(flag, at); }, [](UsedValue&) {});
    }
    bool number_unsigned(std::uint64_t number, JsonPosition at) override {
        return scalar(
            at, "integer", [&](JsonEvents& tx) { return tx.number_unsigned(number, at); },
            [&](UsedValue& used) {
                used.number = number;
                used.is_unsigned = true;
            });
    }
    bool number_raw(JsonValue::NumberKind kind, std::string& raw, JsonPosition at) override {
        const std::string_view type = kind == JsonValue::NumberKind::Other ? "number" : "integer";
        return scalar(
            at, type, [&](JsonEvents& tx) { return tx.number_raw(kind, raw, at); },
            [&](UsedValue& used) { used.text = raw; });
    }
    bool string(std::string& text, JsonPosition at) override {
        return scalar(
            at, "string", [&](JsonEvents& tx) { return tx.string(text, at); },
            [&](UsedValue& used) { used.text = std::move(text); });
    }
    bool start_object(JsonPosition at) override {
        if (depth_ == 0) root_is_object_ = true;
        return open(at, "object", [&](JsonEvents& tx) { return tx.start_object(at); });
    }
    bool key(std::string& text, JsonPosition at) override {
        if (in_tx()) return to_tx([&](JsonEvents& tx) { return tx.key(text, at); });
        if (depth_ != 1) return true;
        current_ = forms::request_key(text);
        if (!keys_.insert(key_hash(text)) && !duplicate_)
            duplicate_ =
                json_error_at(at, fmt::format("duplicate field `{}`", clean_node_text(text)));
        return true;
    }
    bool end_object() override {
        return close([](JsonEvents& tx) { return tx.end_object(); });
    }
    bool start_array(JsonPosition at) override {
        return open(at, "array", [&](JsonEvents& tx) { return tx.start_array(at); });
    }
    bool end_array() override {
        return close([](JsonEvents& tx) { return tx.end_array(); });
    }

    std::optional<Error> duplicate_;
    JsonPosition root_at_{1, 1};
    std::string_view root_type_;
    bool root_is_object_ = false;
    // The members the request uses, by their key.
    std::array<UsedValue, forms::kRequestKeys.size()> used_;
    UsedValue& used(RequestKey key) { return used_[static_cast<std::size_t>(key)]; }
    const UsedValue& used(RequestKey key) const { return used_[static_cast<std::size_t>(key)]; }
    Transaction tx_read_;
    std::optional<Error> tx_error_;

  private:
    // Whether the value about to arrive is the transaction, seen for the first time.
    bool opens_tx() const {
        return depth_ == 1 && current_ == RequestKey::Tx && !used(RequestKey::Tx).present;
    }
    bool in_tx() const { return tx_depth_ != 0 && depth_ >= tx_depth_; }

    // An object or an array opens: one level deeper, and the transaction's reader told if it is in
    // the transaction.
    template <class Forward>
    bool open(JsonPosition at, std::string_view type, Forward forward) {
        const bool tx_opens = opens_tx();
        (void)value_slot(at, type);
        ++depth_;
        if (tx_opens) tx_depth_ = depth_;
        if (in_tx()) return to_tx(forward);
        return true;
    }

    // Hands an event of the transaction's value to its reader, until the reader refuses.
    template <class Event>
    bool to_tx(Event&& event) {
        if (tx_error_) return true;
        if (!tx_reader_) tx_reader_ = transaction_event_reader(tx_read_, request_tx_caps());
        if (!event(*tx_reader_)) {
            tx_error_ = tx_reader_->refusal ? std::move(*tx_reader_->refusal)
                                            : Error("the transaction could not be read");
            // What was kept of it goes at once.
            tx_read_ = Transaction{};
        }
        return true;
    }

    template <class Event>
    bool close(Event&& event) {
        if (in_tx()) (void)to_tx(event);
        if (depth_ == tx_depth_) tx_depth_ = 0;
        --depth_;
        return true;
    }

    // A value without children: the transaction's reader gets it while inside the transaction,
    // or when it is the whole transaction (and then names the fault); otherwise `store` keeps
    // it in its slot, if the request uses it.
    template <class Event, class Store>
    bool scalar(JsonPosition at, std::string_view type, Event&& event, Store&& store) {
        if (in_tx()) return to_tx(event);
        if (opens_tx()) {
            (void)value_slot(at, type);
            return to_tx(event);
        }
        if (UsedValue* used = value_slot(at, type)) store(*used);
        return true;
    }

    // Where a value at the level of the request's members goes; none for every other value.
    UsedValue* value_slot(JsonPosition at, std::string_view type) {
        if (depth_ == 0) {
            root_at_ = at;
            root_type_ = type;
        }
        if (depth_ != 1 || current_ == RequestKey::Other) return nullptr;
        UsedValue* slot = &used(current_);
        current_ = RequestKey::Other;
        // A repeated member is refused anyway; its first value is the one kept.
        if (slot->present) return nullptr;
        slot->present = true;
        slot->at = at;
        slot->type = type;
        return slot;
    }

    KeyHashSet keys_;
    std::unique_ptr<JsonEvents> tx_reader_;
    std::size_t depth_ = 0;
    std::size_t tx_depth_ = 0;  // the depth inside the transaction's object or array; 0 outside
    RequestKey current_ = RequestKey::Other;
};

Error wrong_used_type(const UsedValue& value, std::string_view expected) {
    return json_error_at(value.at,
                         fmt::format("invalid type: {}, expected {}", value.type, expected));
}

Result<std::string> used_string(const UsedValue& value) {
    if (value.type != "string") return std::unexpected(wrong_used_type(value, "a string"));
    return value.text;
}

Result<std::uint64_t> used_u64(const UsedValue& value) {
    if (value.type != "integer" && value.type != "number")
        return std::unexpected(wrong_used_type(value, "u64"));
    if (!value.is_unsigned) {
        return std::unexpected(
            json_error_at(value.at, fmt::format("invalid value: {}, expected u64", value.text)));
    }
    return value.number;
}

}  // namespace

Result<Request> read_wallet_request(JsonByteSource& source) {
    RequestScan scan;
    if (auto scanned = json_scan_stream(source, scan); !scanned)
        return std::unexpected(scanned.error());
    if (!scan.root_is_object_) {
        return std::unexpected(json_error_at(
            scan.root_at_, fmt::format("invalid type: {}, expected a request", scan.root_type_)));
    }
    if (scan.duplicate_) return std::unexpected(std::move(*scan.duplicate_));
    const auto missing = [&](std::string_view key) {
        return std::unexpected(
            json_error_at(scan.root_at_, fmt::format("missing field `{}`", key)));
    };
    const UsedValue& method_value = scan.used(RequestKey::Method);
    if (!method_value.present) return missing(forms::key_of(RequestKey::Method));
    auto name = used_string(method_value);
    if (!name) return std::unexpected(name.error());
    Request request;
    if (const UsedValue& proof_value = scan.used(RequestKey::Proof); proof_value.present) {
        auto proof = used_string(proof_value);
        if (!proof) return std::unexpected(proof.error());
        request.proof = std::move(*proof);
    }
    const auto method = std::find(forms::kMethods.begin(), forms::kMethods.end(), *name);
    if (method == forms::kMethods.end()) {
        return std::unexpected(json_error_at(
            method_value.at, fmt::format("unknown variant `{}`, {}", clean_node_text(*name),
                                         expected_one_of(forms::kMethods))));
    }
    switch (static_cast<std::size_t>(method - forms::kMethods.begin())) {
        case forms::kMethodIndex<InfoRequest>:
            request.method = InfoRequest{};
            break;
        case forms::kMethodIndex<SubmitTxRequest>:
            if (!scan.used(RequestKey::Tx).present) return missing(forms::key_of(RequestKey::Tx));
            if (scan.tx_error_) return std::unexpected(std::move(*scan.tx_error_));
            request.method = SubmitTxRequest{std::move(scan.tx_read_)};
            break;
        case forms::kMethodIndex<StatusRequest>:
            request.method = StatusRequest{};
            break;
        case forms::kMethodIndex<CompactBlocksRequest>:
        default: {
            const UsedValue& start_value = scan.used(RequestKey::Start);
            if (!start_value.present) return missing(forms::key_of(RequestKey::Start));
            auto start = used_u64(start_value);
            if (!start) return std::unexpected(start.error());
            request.method = CompactBlocksRequest{*start};
            break;
        }
    }
    return request;
}

Result<Request> parse_wallet_request(std::string_view line) {
    JsonTextSource source(line);
    return read_wallet_request(source);
}

}  // namespace vorlen::wi
