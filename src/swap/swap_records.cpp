#include "swap/swap_records.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "util/secret_json.hpp"

namespace vorlen::swap {

namespace {

constexpr std::array<std::string_view, 2> kRoleNames{"Seller", "Buyer"};
constexpr std::array<std::string_view, 2> kAssetNames{"Gram", "Usdt"};
constexpr std::array<std::string_view, 3> kOutcomeNames{"Swapped", "Refunded", "Abandoned"};
constexpr std::array<std::string_view, 13> kStateNames{
    "Offered", "WaitFunding", "LockingVrl", "VrlLocked",  "Claiming",  "Funding",  "FundingJettons",
    "WaitLock", "SettingReady", "WaitClaim", "Refunding", "Sweeping", "Done"};

constexpr std::array<std::string_view, 6> kDealKeys{"network",    "vrl",      "asset",
                                                    "ton_amount", "timeout1", "timeout2"};
constexpr std::array<std::string_view, 4> kSideKeys{"spend", "view", "proof", "ton"};
constexpr std::array<std::string_view, 4> kOfferKeys{"id", "role", "deal", "side"};
constexpr std::array<std::string_view, 2> kAcceptKeys{"id", "side"};
constexpr std::array<std::string_view, 4> kPendingKeys{"what", "seqno", "valid_until", "boc"};
constexpr std::array<std::string_view, 15> kSwapKeys{
    "id",    "role",    "deal",   "spend",    "view",    "mine", "theirs", "ton",
    "state", "pending", "vrl_tx", "revealed", "created", "log",  "taken"};

// ---- Writing -------------------------------------------------------------------------------
// Every record is written twice: once into a counter, then into a buffer of exactly that size.

struct Measure {
    std::size_t size = 0;
    void put(char) { ++size; }
    void put(std::string_view text) { size += text.size(); }
};

struct Fill {
    char* at;
    char* end;
    void put(char c) {
        if (at == end) throw std::logic_error("the swap JSON writer measured too little");
        *at++ = c;
    }
    void put(std::string_view text) {
        if (text.size() > static_cast<std::size_t>(end - at)) {
            throw std::logic_error("the swap JSON writer measured too little");
        }
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    }
};

template <class Out>
void write_text(Out& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.put('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case 0x08: out.put("\\b"); break;
            case 0x0c: out.put("\\f"); break;
            case 0x0a: out.put("\\n"); break;
            case 0x0d: out.put("\\r"); break;
            case 0x09: out.put("\\t"); break;
            default:
                if (c < 0x20) {
                    out.put("\\u00");
                    out.put(kHex[c >> 4]);
                    out.put(kHex[c & 0x0f]);
                } else {
                    out.put(ch);
                }
        }
    }
    out.put('"');
}

// Digits on the stack: writing allocates nothing but the output.
template <class Out>
void write_number(Out& out, ton::Coins value) {
    char digits[40];
    char* p = std::end(digits);
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    out.put(std::string_view(p, static_cast<std::size_t>(std::end(digits) - p)));
}

template <class Out>
void write_key(Out& out, std::string_view key, bool first = false) {
    if (!first) out.put(',');
    write_text(out, key);
    out.put(':');
}

template <class Out>
void write_deal(Out& out, const Deal& deal) {
    out.put('{');
    write_key(out, kDealKeys[0], true);
    write_text(out, deal.network);
    write_key(out, kDealKeys[1]);
    write_number(out, deal.vrl);
    write_key(out, kDealKeys[2]);
    write_text(out, kAssetNames[static_cast<std::size_t>(deal.asset)]);
    write_key(out, kDealKeys[3]);
    write_number(out, deal.ton_amount);
    write_key(out, kDealKeys[4]);
    write_number(out, deal.timeout1);
    write_key(out, kDealKeys[5]);
    write_number(out, deal.timeout2);
    out.put('}');
}

template <class Out>
void write_side(Out& out, const Side& side) {
    out.put('{');
    write_key(out, kSideKeys[0], true);
    write_text(out, side.spend);
    write_key(out, kSideKeys[1]);
    write_text(out, side.view);
    write_key(out, kSideKeys[2]);
    write_text(out, side.proof);
    write_key(out, kSideKeys[3]);
    write_text(out, side.ton);
    out.put('}');
}

template <class Out>
void write_offer(Out& out, const Offer& offer) {
    out.put('{');
    write_key(out, kOfferKeys[0], true);
    write_text(out, offer.id);
    write_key(out, kOfferKeys[1]);
    write_text(out, kRoleNames[static_cast<std::size_t>(offer.role)]);
    write_key(out, kOfferKeys[2]);
    write_deal(out, offer.deal);
    write_key(out, kOfferKeys[3]);
    write_side(out, offer.side);
    out.put('}');
}

template <class Out>
void write_accept(Out& out, const Accept& accept) {
    out.put('{');
    write_key(out, kAcceptKeys[0], true);
    write_text(out, accept.id);
    write_key(out, kAcceptKeys[1]);
    write_side(out, accept.side);
    out.put('}');
}

template <class Out>
void write_pending(Out& out, const Pending& pending) {
    out.put('{');
    write_key(out, kPendingKeys[0], true);
    write_text(out, pending.what);
    write_key(out, kPendingKeys[1]);
    write_number(out, pending.seqno);
    write_key(out, kPendingKeys[2]);
    write_number(out, pending.valid_until);
    write_key(out, kPendingKeys[3]);
    write_text(out, pending.boc);
    out.put('}');
}

template <class Out>
void write_state(Out& out, const SwapState& state) {
    if (state.kind != SwapState::Done) {
        write_text(out, kStateNames[state.kind]);
        return;
    }
    out.put('{');
    write_key(out, kStateNames[SwapState::Done], true);
    write_text(out, kOutcomeNames[static_cast<std::size_t>(state.outcome)]);
    out.put('}');
}

template <class Out>
void write_swap(Out& out, const Swap& swap) {
    out.put('{');
    write_key(out, kSwapKeys[0], true);
    write_text(out, swap.id);
    write_key(out, kSwapKeys[1]);
    write_text(out, kRoleNames[static_cast<std::size_t>(swap.role)]);
    write_key(out, kSwapKeys[2]);
    write_deal(out, swap.deal);
    write_key(out, kSwapKeys[3]);
    write_text(out, swap.spend.view());
    write_key(out, kSwapKeys[4]);
    write_text(out, swap.view.view());
    write_key(out, kSwapKeys[5]);
    write_text(out, swap.mine);
    write_key(out, kSwapKeys[6]);
    if (swap.theirs) write_side(out, *swap.theirs); else out.put("null");
    write_key(out, kSwapKeys[7]);
    write_text(out, swap.ton);
    write_key(out, kSwapKeys[8]);
    write_state(out, swap.state);
    write_key(out, kSwapKeys[9]);
    if (swap.pending) write_pending(out, *swap.pending); else out.put("null");
    write_key(out, kSwapKeys[10]);
    if (swap.vrl_tx) write_text(out, *swap.vrl_tx); else out.put("null");
    write_key(out, kSwapKeys[11]);
    if (swap.revealed) write_text(out, swap.revealed->view()); else out.put("null");
    write_key(out, kSwapKeys[12]);
    write_number(out, swap.created);
    write_key(out, kSwapKeys[13]);
    out.put('[');
    for (std::size_t i = 0; i < swap.log.entries.size(); ++i) {
        if (i > 0) out.put(',');
        out.put('[');
        write_number(out, swap.log.entries[i].time);
        out.put(',');
        write_text(out, swap.log.entries[i].text);
        out.put(']');
    }
    out.put(']');
    write_key(out, kSwapKeys[14]);
    if (swap.taken) {
        out.put('[');
        write_text(out, swap.taken->what);
        out.put(',');
        write_number(out, swap.taken->time);
        out.put(']');
    } else {
        out.put("null");
    }
    out.put('}');
}

template <class Write>
std::string write_to_string(Write&& write) {
    Measure measure;
    write(measure);
    std::string text(measure.size, '\0');
    Fill fill{text.data(), text.data() + text.size()};
    write(fill);
    if (fill.at != fill.end) throw std::logic_error("the swap JSON writer measured too much");
    return text;
}

// ---- Reading -------------------------------------------------------------------------------

using Reader = SecretJsonReader;

template <class T, class Read>
bool read_optional(Reader& reader, std::optional<T>& value, Read&& read) {
    bool is_null = false;
    if (!reader.next_is_null(is_null)) return false;
    if (is_null) {
        value.reset();
        return true;
    }
    value.emplace();
    return read(*value);
}

template <class Enum, std::size_t N>
bool read_plain_enum(Reader& reader, std::string_view type,
                     const std::array<std::string_view, N>& names, Enum& value) {
    std::size_t index = 0;
    if (!reader.read_variant(type, names, N, index, [] { return false; })) return false;
    value = static_cast<Enum>(index);
    return true;
}

bool read_state(Reader& reader, SwapState& state) {
    std::size_t index = 0;
    SwapOutcome outcome = SwapOutcome::Swapped;
    if (!reader.read_variant("SwapState", kStateNames, SwapState::Done, index, [&] {
            return read_plain_enum(reader, "SwapOutcome", kOutcomeNames, outcome);
        })) {
        return false;
    }
    state = index == SwapState::Done ? SwapState::done(outcome)
                                     : SwapState(static_cast<SwapState::Kind>(index));
    return true;
}

bool read_deal(Reader& reader, Deal& deal) {
    return reader.read_record({"Deal", kDealKeys, 0, kDealKeys.size()}, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_text(deal.network);
            case 1: return reader.read_u64(deal.vrl);
            case 2: return read_plain_enum(reader, "Asset", kAssetNames, deal.asset);
            case 3: return reader.read_u128(deal.ton_amount);
            case 4: return reader.read_u32(deal.timeout1);
            default: return reader.read_u32(deal.timeout2);
        }
    });
}

bool read_side(Reader& reader, Side& side) {
    return reader.read_record({"Side", kSideKeys, 0, kSideKeys.size()}, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_text(side.spend);
            case 1: return reader.read_text(side.view);
            case 2: return reader.read_text(side.proof);
            default: return reader.read_text(side.ton);
        }
    });
}

bool read_offer(Reader& reader, Offer& offer) {
    return reader.read_record({"Offer", kOfferKeys, 0, kOfferKeys.size()}, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_text(offer.id);
            case 1: return read_plain_enum(reader, "Role", kRoleNames, offer.role);
            case 2: return read_deal(reader, offer.deal);
            default: return read_side(reader, offer.side);
        }
    });
}

bool read_accept(Reader& reader, Accept& accept) {
    return reader.read_record({"Accept", kAcceptKeys, 0, kAcceptKeys.size()},
                              [&](std::size_t field) {
                                  if (field == 0) return reader.read_text(accept.id);
                                  return read_side(reader, accept.side);
                              });
}

bool read_pending(Reader& reader, Pending& pending) {
    return reader.read_record({"Pending", kPendingKeys, 0, kPendingKeys.size()},
                              [&](std::size_t field) {
                                  switch (field) {
                                      case 0: return reader.read_text(pending.what);
                                      case 1: return reader.read_u32(pending.seqno);
                                      case 2: return reader.read_u64(pending.valid_until);
                                      default: return reader.read_text(pending.boc);
                                  }
                              });
}

bool read_log(Reader& reader, SwapLog& log) {
    return reader.read_list("a sequence", [&] {
        LogEntry& entry = log.entries.emplace_back();
        return reader.read_pair([&] { return reader.read_u64(entry.time); },
                                [&] { return reader.read_text(entry.text); });
    });
}

// "theirs", "pending", "vrl_tx", "revealed" and "taken" may be missing from the object form; the
// positional form may leave off "taken".
constexpr std::uint32_t kSwapOptional = (1u << 6) | (1u << 9) | (1u << 10) | (1u << 11) | (1u << 14);

bool read_swap(Reader& reader, Swap& swap) {
    return reader.read_record(
        {"Swap", kSwapKeys, kSwapOptional, kSwapKeys.size() - 1}, [&](std::size_t field) {
            switch (field) {
                case 0: return reader.read_text(swap.id);
                case 1: return read_plain_enum(reader, "Role", kRoleNames, swap.role);
                case 2: return read_deal(reader, swap.deal);
                case 3: return reader.read_text(swap.spend.edit());
                case 4: return reader.read_text(swap.view.edit());
                case 5: return reader.read_text(swap.mine);
                case 6:
                    return read_optional(reader, swap.theirs,
                                         [&](Side& side) { return read_side(reader, side); });
                case 7: return reader.read_text(swap.ton);
                case 8: return read_state(reader, swap.state);
                case 9:
                    return read_optional(reader, swap.pending, [&](Pending& pending) {
                        return read_pending(reader, pending);
                    });
                case 10:
                    return read_optional(reader, swap.vrl_tx,
                                         [&](std::string& text) { return reader.read_text(text); });
                case 11:
                    return read_optional(reader, swap.revealed, [&](WipedString& text) {
                        return reader.read_text(text.edit());
                    });
                case 12: return reader.read_u64(swap.created);
                case 13: return read_log(reader, swap.log);
                default:
                    return read_optional(reader, swap.taken, [&](TakenStep& taken) {
                        return reader.read_pair([&] { return reader.read_text(taken.what); },
                                                [&] { return reader.read_u64(taken.time); });
                    });
            }
        });
}

template <class T, class Read>
Result<T> read_whole(std::string_view text, Read&& read) {
    Reader reader(text);
    T value{};
    if (!read(reader, value) || !reader.finish()) return std::unexpected(reader.error());
    return value;
}

}  // namespace

std::string SwapState::debug_name() const {
    if (kind != Done) return std::string(kStateNames[kind]);
    return fmt::format("Done({})", kOutcomeNames[static_cast<std::size_t>(outcome)]);
}

SwapTiming swap_timing(Network network) {
    if (network == Network::Regtest) return SwapTiming{60, 2, 300, 604800, 5};
    return SwapTiming{900, 10, 2700, 604800, 30};
}

bool operator==(const Swap& a, const Swap& b) {
    const auto same_secret = [](const std::optional<WipedString>& x,
                                const std::optional<WipedString>& y) {
        if (x.has_value() != y.has_value()) return false;
        return !x || x->view() == y->view();
    };
    return a.id == b.id && a.role == b.role && a.deal == b.deal && a.spend.view() == b.spend.view() &&
           a.view.view() == b.view.view() && a.mine == b.mine && a.theirs == b.theirs &&
           a.ton == b.ton && a.state == b.state && a.pending == b.pending && a.vrl_tx == b.vrl_tx &&
           same_secret(a.revealed, b.revealed) && a.created == b.created && a.log == b.log &&
           a.taken == b.taken;
}

SecretText swaps_to_json(std::span<const Swap> swaps) {
    const auto write = [&](auto& out) {
        out.put('[');
        for (std::size_t i = 0; i < swaps.size(); ++i) {
            if (i > 0) out.put(',');
            write_swap(out, swaps[i]);
        }
        out.put(']');
    };
    Measure measure;
    write(measure);
    SecretText text(measure.size);
    Fill fill{text.data(), text.data() + text.size()};
    write(fill);
    if (fill.at != fill.end) throw std::logic_error("the swap JSON writer measured too much");
    return text;
}

Result<std::vector<Swap>> parse_swaps_json(std::string_view text) {
    return read_whole<std::vector<Swap>>(text, [](Reader& reader, std::vector<Swap>& swaps) {
        return reader.read_list("a sequence",
                                [&] { return read_swap(reader, swaps.emplace_back()); });
    });
}

std::string deal_to_json(const Deal& deal) {
    return write_to_string([&](auto& out) { write_deal(out, deal); });
}

std::string offer_to_json(const Offer& offer) {
    return write_to_string([&](auto& out) { write_offer(out, offer); });
}

std::string accept_to_json(const Accept& accept) {
    return write_to_string([&](auto& out) { write_accept(out, accept); });
}

Result<Offer> offer_from_json(std::string_view text) { return read_whole<Offer>(text, read_offer); }

Result<Accept> accept_from_json(std::string_view text) {
    return read_whole<Accept>(text, read_accept);
}

}  // namespace vorlen::swap
