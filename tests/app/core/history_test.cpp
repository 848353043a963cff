// The texts of the Overview and of its history rows, and the two queries that ask the own node
// how it holds a payment.
#include "app/core/history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "node/own_payments.hpp"
#include "support/fake_chain_link.hpp"
#include "support/regtest_harness.hpp"
#include "support/scoped_env.hpp"
#include "util/hex.hpp"
#include "wallet/amount.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;

// The largest amount, height or time the 64-bit fields can hold, used to provoke wrap-around in
// sums and differences.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// All 32 bytes get the same value, so ids made from different fill bytes differ and can be told
// apart in a failure message.
Bytes32 filled_id(std::uint8_t fill) {
    Bytes32 id{};
    id.fill(fill);
    return id;
}

// The time equals n, which lets the tests name a payment by its time. The txid is built from the
// low byte of n alone, so it is distinct just for n below 256.
Payment payment_with_id(std::uint32_t n, const Bytes32& id) {
    return {.txid = hex_encode(filled_id(static_cast<std::uint8_t>(n))),
            .id = hex_encode(id),
            .to = "V" + std::string(94, 'a'),
            .amount = 1000 + n,
            .fee = 10,
            .time = n};
}

// Puts n into the first two bytes, low byte first: 300 is 0x012c and gives 0x2c, 0x01. Ids are
// distinct up to 65535, and the fixed last byte keeps the id of 0 from being all zeros.
Bytes32 numbered_id(std::uint32_t n) {
    Bytes32 id{};
    id[0] = static_cast<std::uint8_t>(n & 0xff);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[31] = 0x77;
    return id;
}

// Payments are stored oldest first and listed newest first, at most fifty of them.
TEST(HistoryUnconfirmedPayments, TakesTheNewestFiftyNotShownAsSent) {
    RecordsStore store;
    for (std::uint32_t n = 0; n < 60; ++n)
        store.data.payments.push_back(payment_with_id(n, numbered_id(n)));

    // With sixty payments, taken[0] is payment 59 and taken[49] is payment 10; the ten oldest fall
    // off.
    const std::vector<Payment> taken = unconfirmed_payments(&store, {});
    ASSERT_EQ(taken.size(), 50u);
    for (std::size_t at = 0; at < taken.size(); ++at)
        EXPECT_EQ(taken[at], store.data.payments[59 - at]) << at;

    // Payment 58's key image is a Sent row's id: the chain shows it, so it is no longer listed.
    std::vector<HistoryRow> history{{.height = 5, .id = numbered_id(58), .kind = kHistorySent},
                                    {.height = 4, .id = numbered_id(57), .kind = kHistoryReceived}};
    // Payment 57 also has a row here, but a received one, so its id must not count as sent.
    const std::set<std::string> sent = sent_row_ids(history);
    EXPECT_EQ(sent, (std::set<std::string>{hex_encode(numbered_id(58))}));
    // The sent payment is dropped before the limit of fifty is applied. The list runs 59, 57, 56
    // and so on down to 9, one further back than before, and is still full.
    const std::vector<Payment> after = unconfirmed_payments(&store, sent);
    ASSERT_EQ(after.size(), 50u);
    EXPECT_EQ(after[0].time, 59u);
    EXPECT_EQ(after[1].time, 57u);
    EXPECT_EQ(after[49].time, 9u);

    // A missing store is allowed and gives an empty list.
    EXPECT_TRUE(unconfirmed_payments(nullptr, {}).empty());
}

// The sources are asked in a fixed order, and an earlier answer hides the later ones: the waiting
// state, then given up, then the pool set, then the age of the payment.
TEST(HistoryUnconfirmedState, FollowsTheNodeThenThePoolThenTheAge) {
    const Bytes32 id = filled_id(0xab);
    // The two views differ just in the pool set: this one holds the id, the next one does not.
    // They stay alive for the whole test, since the cases keep raw pointers to them.
    const ChainViewPtr pooled = build_chain_view(0, 0, {}, {id});
    const ChainViewPtr empty = build_chain_view(0, 0, {}, {});
    // A fixed clock value, passed in as an argument, so the ages in the table are exact: now - 599
    // is still pending and now - 600 is not.
    constexpr std::uint64_t now = 1'000'000;
    struct Case {
        const char* name;
        OwnPaymentState state;
        bool given_up;
        const ChainView* view;
        std::uint64_t time;
        std::string_view expected;
    };
    // The given-up case has its id in the pool set on purpose, to show that giving up outranks the
    // pool. In the last case the payment is 99999 s ahead of the clock; a plain unsigned
    // subtraction would wrap to a huge age and read "Not confirmed", where "Pending" is wanted.
    for (const Case& c : std::initializer_list<Case>{
             {"waits for a route", OwnPaymentState::WaitsForRoute, false, pooled.get(), now,
              "Not sent yet"},
             {"waits to leave directly", OwnPaymentState::WaitsToLeaveDirectly, false, empty.get(),
              now - 5000, "Not sent yet"},
             {"given up, still in the pool set", OwnPaymentState::NotWaiting, true, pooled.get(),
              now, "Not sent: make it again"},
             {"in the pool set, old", OwnPaymentState::NotWaiting, false, pooled.get(), now - 5000,
              "Pending"},
             {"not in the pool, 599 s", OwnPaymentState::NotWaiting, false, empty.get(), now - 599,
              "Pending"},
             {"not in the pool, 600 s", OwnPaymentState::NotWaiting, false, empty.get(), now - 600,
              "Not confirmed"},
             {"no wallet view, 10 s", OwnPaymentState::NotWaiting, false, nullptr, now - 10,
              "Pending"},
             {"no wallet view, 600 s", OwnPaymentState::NotWaiting, false, nullptr, now - 600,
              "Not confirmed"},
             {"time in the future", OwnPaymentState::NotWaiting, false, empty.get(), now + 99999,
              "Pending"},
         })
        EXPECT_EQ(unconfirmed_state_text(c.state, c.given_up, c.view, id, c.time, now), c.expected)
            << c.name;
}

// Confirmations are the view height minus the row's height: 100 - 91 is 9 and locked, 100 - 90 is
// 10 and free. Mined rows need 60 instead, and sent rows never carry the locked mark.
TEST(HistoryConfirmations, LockedBelowTenReceivedAndSixtyMined) {
    struct Case {
        std::uint8_t kind;
        std::uint64_t height;
        std::uint64_t view_height;
        std::string_view expected;
    };
    // The last three rows lie above the view's height, where the unsigned difference would wrap.
    // They must read as 0 confirmations, and as locked for incoming coins.
    for (const Case& c : std::initializer_list<Case>{
             {kHistoryReceived, 91, 100, "9 (locked)"},
             {kHistoryReceived, 90, 100, "10"},
             {kHistoryMined, 41, 100, "59 (locked)"},
             {kHistoryMined, 40, 100, "60"},
             {kHistorySent, 97, 100, "3"},
             {kHistorySent, 150, 100, "0"},
             {kHistoryReceived, 150, 100, "0 (locked)"},
             {kHistoryMined, kMax, 0, "0 (locked)"},
         }) {
        const HistoryRow row{.height = c.height, .kind = c.kind};
        // The kind is cast to int for the message because a std::uint8_t would be printed as a
        // character.
        EXPECT_EQ(confirmations_text(row, c.view_height), c.expected)
            << int(c.kind) << " at " << c.height << " of " << c.view_height;
    }
}

TEST(HistoryKindAndAmount, SignsTheAmountByKindAndNeverWraps) {
    // One VRL is 100,000,000 units, hence the eight decimals.
    const HistoryRow mined{.amount = 100'000'000, .kind = kHistoryMined};
    EXPECT_EQ(history_kind_text(kHistoryMined), "Mined");
    EXPECT_EQ(history_amount_text(mined), "+1.00000000 VRL");
    EXPECT_TRUE(history_amount_incoming(kHistoryMined));
    const HistoryRow received{.amount = 250, .kind = kHistoryReceived};
    EXPECT_EQ(history_kind_text(kHistoryReceived), "Received");
    EXPECT_EQ(history_amount_text(received), "+0.00000250 VRL");
    EXPECT_TRUE(history_amount_incoming(kHistoryReceived));
    // The amount of a sent row is shown as it is. Its fee of 10000 is not added on top, which the
    // label "Sent (with fee)" tells the user.
    const HistoryRow sent{.amount = 123'456'789, .fee = 10000, .kind = kHistorySent};
    EXPECT_EQ(history_kind_text(kHistorySent), "Sent (with fee)");
    EXPECT_EQ(history_amount_text(sent), "-1.23456789 VRL");
    EXPECT_FALSE(history_amount_incoming(kHistorySent));

    // An unconfirmed payment keeps amount and fee apart, so here they are summed: 150,000,000 +
    // 10,000 gives 1.50010000.
    Payment pending;
    pending.amount = 150'000'000;
    pending.fee = 10000;
    EXPECT_EQ(unconfirmed_amount_text(pending), "-1.50010000 VRL");
    // The largest amount plus a fee of 1 would wrap to 0. The sum stops at the maximum instead.
    pending.amount = kMax;
    pending.fee = 1;
    EXPECT_EQ(unconfirmed_amount_text(pending), fmt::format("-{} VRL", format_amount(kMax)));
}

TEST(HistoryDetails, ShowsTheFeeWithTheRecipientInTheHover) {
    // The two halves use different letters, so a recipient that was shortened or cut in the hover
    // text would not match.
    const std::string to = "V" + std::string(47, 'b') + std::string(47, 'c');
    ASSERT_EQ(to.size(), 95u);
    const Payment payment{.txid = std::string(64, 'e'), .id = std::string(64, 'f'), .to = to};
    // The fee shown comes from the second argument; the payment itself has no fee set here and
    // supplies just the recipient and the txid.
    const DetailsText with = details_text(&payment, 10000);
    EXPECT_EQ(with.text, "fee 0.00010000");
    EXPECT_EQ(with.hover, fmt::format("To {}\nTransaction {}", to, payment.txid));

    // With neither a payment nor a fee, both texts are empty. A fee without a payment record still
    // shows, but has no hover text.
    EXPECT_EQ(details_text(nullptr, 0).text, "");
    EXPECT_EQ(details_text(nullptr, 0).hover, "");
    EXPECT_EQ(details_text(nullptr, 10000).text, "fee 0.00010000");
    EXPECT_EQ(details_text(nullptr, 10000).hover, "");
}

TEST(HistoryTime, LocalMinutesOrNothingBeyondTheCalendar) {
    // The expected texts hold in UTC only, so the zone is set for this test. The tzset call makes
    // the C library take it over, since localtime_r is not bound to read TZ by itself.
    test_support::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(format_history_time(0), "1970-01-01 00:00");
    EXPECT_EQ(format_history_time(1793145600), "2026-10-28 00:00");
    // Seconds are cut off, not rounded: 3599 s are 59 min 59 s and show as 00:59.
    EXPECT_EQ(format_history_time(1793145600 + 3599), "2026-10-28 00:59");
    // This value does not fit a signed time_t. A bare cast to 64 bits would turn it into -1, the
    // last second of 1969, instead of the empty text.
    EXPECT_EQ(format_history_time(kMax), "");
    // Past time_t's range only by the year: localtime_r refuses it.
    EXPECT_EQ(format_history_time(static_cast<std::uint64_t>(1) << 62), "");
}

TEST(HistoryRowsShown, TheNewestFiveHundred) {
    std::vector<HistoryRow> history;
    // Newest first, from height 600 down to 1, so the first five hundred end at height 101.
    for (std::uint64_t n = 600; n > 0; --n) history.push_back({.height = n});
    const auto shown = history_rows_shown(history);
    ASSERT_EQ(shown.size(), 500u);
    EXPECT_EQ(shown.front().height, 600u);
    EXPECT_EQ(shown.back().height, 101u);
    // A history below the limit comes back whole.
    history.resize(3);
    EXPECT_EQ(history_rows_shown(history).size(), 3u);
}

// The arguments are the total, the spendable part, the view-only flag and, as an option, the
// address the figures are read from for now.
TEST(HistoryOverviewLines, TotalSpendableAndLockedLines) {
    const OverviewLines zero = overview_lines(0, 0, false);
    EXPECT_EQ(zero.total, "0.00000000 VRL");
    EXPECT_EQ(zero.spendable, "Available to send now: 0.00000000 VRL");
    EXPECT_FALSE(zero.spendable_weak);
    EXPECT_EQ(zero.locked, std::nullopt);
    EXPECT_EQ(zero.catching_up, std::nullopt);

    // The locked part is the difference: 300,000,000 - 100,000,000 leaves 2.00000000 VRL.
    const OverviewLines locked = overview_lines(300'000'000, 100'000'000, false);
    EXPECT_EQ(locked.total, "3.00000000 VRL");
    EXPECT_EQ(locked.spendable, "Available to send now: 1.00000000 VRL");
    EXPECT_EQ(locked.locked,
              "2.00000000 VRL is still locked: received coins can be spent after 10 blocks "
              "(about 5 minutes), mined coins after 60 blocks (about 30 minutes).");

    // Spendable above the total must not give a locked line, as the unsigned difference would wrap
    // to an enormous amount.
    EXPECT_EQ(overview_lines(100, 200, false).locked, std::nullopt);

    // A view-only wallet gets a notice in place of the spendable amount, marked as weak, and keeps
    // the locked line.
    const OverviewLines watched = overview_lines(300'000'000, 100'000'000, true);
    EXPECT_EQ(watched.spendable,
              "View-only: this is everything that came in, change of own payments included. "
              "Coins already spent are not subtracted.");
    EXPECT_TRUE(watched.spendable_weak);
    EXPECT_TRUE(watched.locked);

    const OverviewLines catching = overview_lines(0, 0, false, "127.0.0.1:1");
    ASSERT_TRUE(catching.catching_up);
    EXPECT_TRUE(catching.catching_up->starts_with("Temporary: read from 127.0.0.1:1 while"));
}

TEST(HistoryRowIds, OnlySixtyFourHexDigitsDecode) {
    EXPECT_EQ(decode_row_id(hex_encode(filled_id(0x5a))), filled_id(0x5a));
    // The 62 digits are valid hex for 31 bytes, so checking the digits alone would not be enough:
    // the length has to be exact.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a'),
                                   std::string(63, 'a') + "g", std::string()})
        EXPECT_EQ(decode_row_id(bad), std::nullopt) << bad;
}

// The cache must be updated after a change to the store or the history, and its lookups must agree
// with a direct search of the records.
TEST(HistoryCacheIndex, FindsTheOldestPaymentOfAnIdAndFollowsAppends) {
    RecordsStore store;
    AppShared shared;
    store.data.payments.push_back(payment_with_id(1, numbered_id(7)));
    // Both payments share one id. The lookup returns the older one, as records_find_payment does,
    // while the unconfirmed list keeps both.
    store.data.payments.push_back(payment_with_id(2, numbered_id(7)));
    HistoryCache cache;
    cache.update(shared, &store);
    const Payment* found = cache.find_payment(store, numbered_id(7));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, *records_find_payment(store, numbered_id(7)));
    EXPECT_EQ(found->time, 1u);
    EXPECT_EQ(cache.unconfirmed().size(), 2u);

    // At the limit an append drops the oldest and keeps the length: the last txid marks it.
    store.data.payments.erase(store.data.payments.begin());
    // The store now holds payments 2 and 3. Its length is still two, so a cache that compared
    // lengths would keep pointing at the old positions.
    store.data.payments.push_back(payment_with_id(3, numbered_id(8)));
    cache.update(shared, &store);
    ASSERT_NE(cache.find_payment(store, numbered_id(8)), nullptr);
    // Payment 2 has moved to the front of the store and is now the oldest one with this id.
    EXPECT_EQ(cache.find_payment(store, numbered_id(7))->time, 2u);
    EXPECT_EQ(cache.unconfirmed().front().time, 3u);

    // A new history that shows payment 3 as sent takes it off the unconfirmed list.
    shared.history = {{.id = numbered_id(8), .kind = kHistorySent}};
    // The store is unchanged this time; the higher generation is what marks the history as new.
    ++shared.history_generation;
    cache.update(shared, &store);
    ASSERT_EQ(cache.unconfirmed().size(), 1u);
    EXPECT_EQ(cache.unconfirmed().front().time, 2u);

    // Updating without a store empties both the list and the index, so a lookup finds nothing even
    // in a store that still holds the payment.
    cache.update(shared, nullptr);
    EXPECT_TRUE(cache.unconfirmed().empty());
    EXPECT_EQ(cache.find_payment(store, numbered_id(8)), nullptr);
}

// A real node on the private chain holds one payment of its own, so the queries have a true answer
// to find before the bad ids and other links are tried.
TEST(OwnPaymentQueries, AskTheOwnNodeOnlyForWellFormedIds) {
    const test_support::BaseChain& base = test_support::base_chain(80, 3);
    test_support::RegtestNode node({.name = "own", .base = &base});
    auto tx = node.transfer({5});
    ASSERT_TRUE(tx) << tx.error().full_text();
    auto submitted = submit_own_transaction(node.node(), *tx);
    ASSERT_TRUE(submitted) << submitted.error().full_text();
    const std::string txid = hex_encode(transaction_id(*tx));

    AppShared shared;
    shared.chain_link = test_support::own_node_link(node.shared());
    EXPECT_EQ(own_payment_state(shared, txid), OwnPaymentState::WaitsToLeaveDirectly);
    EXPECT_FALSE(own_payment_given_up(shared, txid));
    // One digit short, one too many, a letter outside hex, and an even count that decodes to 31
    // bytes. None of them may reach the node as an id.
    for (const std::string& bad :
         {txid.substr(0, 63), txid + "0", txid.substr(0, 63) + "x", txid.substr(0, 62)}) {
        EXPECT_EQ(own_payment_state(shared, bad), OwnPaymentState::NotWaiting) << bad;
        EXPECT_FALSE(own_payment_given_up(shared, bad)) << bad;
    }
    // Well formed but unknown to the node, which gives the same answer as a malformed id.
    EXPECT_EQ(own_payment_state(shared, std::string(64, '0')), OwnPaymentState::NotWaiting);

    // The same txid that was waiting a moment ago: without an own node behind the link there is
    // nothing to ask, so the answer is the neutral one. A null link is treated alike.
    shared.chain_link = test_support::running_program_link("127.0.0.1:1");
    EXPECT_EQ(own_payment_state(shared, txid), OwnPaymentState::NotWaiting);
    EXPECT_FALSE(own_payment_given_up(shared, txid));
    shared.chain_link = nullptr;
    EXPECT_EQ(own_payment_state(shared, txid), OwnPaymentState::NotWaiting);
}

// The note field refuses the 201st character, counted as the records count it: a byte count
// would stop a note of accented or CJK letters at a half or a third of its length.
TEST(HistoryNoteCharacters, CountsCharactersNotBytes) {
    struct Case {
        std::string note;
        std::size_t characters;
    };
    std::string two_hundred_accents;
    // One accented letter of two bytes, so the finished note has 200 characters in 400 bytes and
    // sits exactly at the limit.
    for (int i = 0; i < 200; ++i) two_hundred_accents += "\xc3\xa9";
    // Characters of two, three and four bytes each count as one: the last short note is a
    // four-byte character plus three plain ones, 7 bytes and 4 characters.
    for (const auto& [note, characters] : std::initializer_list<Case>{
             {"", 0},
             {"rent", 4},
             {"caf\xc3\xa9", 4},
             {"\xe6\x97\xa5\xe6\x9c\xac", 2},
             {"\xf0\x9f\x98\x80 ok", 4},
             {two_hundred_accents, kMaxNoteLength}}) {
        EXPECT_EQ(note_characters(note), characters) << note;
    }
}

}  // namespace
}  // namespace vorlen::app
