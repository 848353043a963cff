// Frame tests of the Swap tab: two windows' states side by side in one HOME holding the private
// test chain, the buyer's with its own node, the seller's following it, both reaching the fake TON
// API through "--proxy" and "--ton-api". A whole GRAM swap runs from a pasted offer to its end.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/swap_workers.hpp"
#include "app/core/ton_state.hpp"
#include "app/core/wallet_app.hpp"
#include "ledger/keys.hpp"
#include "net/proxy.hpp"
#include "support/fake_chain_link.hpp"
#include "support/fake_ton_api.hpp"
#include "support/fake_ton_wallet.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/regtest_harness.hpp"
#include "support/ui_driver.hpp"
#include "swap/deal.hpp"
#include "swap/swap_store.hpp"
#include "ton/keys.hpp"
#include "ton/sent_messages.hpp"
#include "util/base64.hpp"
#include "util/file_io.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app::swap_tab_frames {
namespace {

using namespace std::chrono_literals;
using test_support::shows;
using test_support::UiDriver;

// Registered while the program's globals are initialised, which is before the tests run;
// GoogleTest takes ownership of the object and deletes it. The variable exists so that the call
// can be made at this level.
[[maybe_unused]] auto* const roots =
    ::testing::AddGlobalTestEnvironment(new test_support::FakeTonApiRoots);

constexpr std::string_view kPassword = "swap tab password";

bool shows_prefix(const UiDriver& ui, std::string_view prefix) {
    const std::vector<std::string> texts = ui.texts();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return text.starts_with(prefix); });
}

// A label carries its text in `value`, the other kinds in `label`, so the field to compare depends
// on the kind. The item is returned as a copy and stays usable after later frames have replaced
// the recorded ones.
std::optional<RecordedItem> item_with_prefix(const UiDriver& ui, std::string_view prefix) {
    for (const RecordedItem& item : ui.items()) {
        const std::string& text = item.kind == "label" ? item.value : item.label;
        if (text.starts_with(prefix)) return item;
    }
    return std::nullopt;
}

// Counts exact matches, so a test can demand that a text is there once and not merely somewhere.
std::size_t count_of(const UiDriver& ui, std::string_view text) {
    const std::vector<std::string> texts = ui.texts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

// Green means that the green part is larger than both red and blue; the exact shade is left open.
// An item drawn without a colour of its own counts as neither green nor red.
bool is_green(const RecordedItem& item) {
    return item.colour && item.colour->y > item.colour->x && item.colour->y > item.colour->z;
}
bool is_red(const RecordedItem& item) {
    return item.colour && item.colour->x > item.colour->y && item.colour->x > item.colour->z;
}

// The tab is longer than the window: the wheel over it brings the item into view.
void reveal(UiDriver& ui, std::string_view label, std::optional<std::string_view> kind = {}) {
    // Each turn of the wheel draws the tab anew, so the item is looked up again every time. An
    // item above the visible part needs a positive turn, one below it a negative one. Sixty turns
    // without success end the test instead of looping forever.
    for (int turn = 0; turn < 60; ++turn) {
        const std::vector<RecordedItem>& items = ui.items();
        const auto found = std::find_if(items.begin(), items.end(), [&](const RecordedItem& item) {
            return item.label == label && (!kind || item.kind == *kind);
        });
        if (found == items.end())
            throw test_support::HarnessFailure(fmt::format("no item \"{}\" to scroll to", label));
        if (found->visible()) return;
        ui.scroll("swap tab", found->rect.y < found->clip.y ? 3.0f : -3.0f);
    }
    throw test_support::HarnessFailure(fmt::format("\"{}\" stays out of view", label));
}
void click(UiDriver& ui, std::string_view label) {
    reveal(ui, label);
    ui.click(label);
}
// Asks for the kind "field", because another item may carry the same label and scrolling to that
// one could leave the field out of view.
void type(UiDriver& ui, std::string_view label, std::string_view text) {
    reveal(ui, label, "field");
    ui.type(label, text);
}

// `keys` saved with the password at `file`, then opened on the start screen as a user would,
// with that file's path in the path field.
void open_wallet_file(UiDriver& ui, const WalletKeys& keys, const std::filesystem::path& file) {
    auto saved = save_wallet_file(keys, file, as_bytes(kPassword));
    if (!saved) throw test_support::HarnessFailure(saved.error().full_text());
    ui.app().start_screens.wallet_path_text = file.string();
    // The screen needs to see the new path and find the encrypted file there before it has a
    // password field to type into.
    ui.frame();
    ui.frame();
    ui.type("Password", kPassword);
    ui.click("Open wallet");
    ui.run_until([&] { return ui.app().session.has_value(); }, 60s, "the opened wallet");
    ui.frame();
    ui.frame();
}

// Takes the prefix off a swap message and decodes the base64 behind it to the JSON text. The
// message must be at least as long as the prefix, or substr throws. Text that is not base64 gives
// an empty string.
std::string unwrap(std::string_view message) {
    auto bytes = base64_decode(message.substr(swap::kSwapMessagePrefix.size()));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Line feeds and spaces in the middle of a text, as a chat program might add them.
std::string broken_up(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // Adds a break after every 40th character, in two forms by turns: after character 40 (i =
        // 39) a space and a line feed, after character 80 (i = 79) a line feed and two spaces.
        if (i % 40 == 39) out += i % 80 == 79 ? "\n  " : " \n";
    }
    return out;
}

class SwapTabFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        VORLEN_REQUIRE_NODE_TOOLS();
        fake_ = &test_support::FakeTonApi::get();
        ASSERT_TRUE(fake_->ready()) << fake_->failure();
        auto started = test_support::fake_ton_start_case(*fake_);
        ASSERT_TRUE(started) << started.error().full_text();
        // The fake chain's time is set to the real clock, as the swaps in these tests take their
        // times from system_now().
        ASSERT_TRUE(fake_->move_time(system_now()));
        // Registers the test network's USDT master with no coins minted, so that a USDT balance
        // can be asked for although no wallet here has any.
        auto usdt = fake_->control(R"({"op":"jetton","master":")" +
                                   ton::usdt_master_address(true).to_raw() + R"(","mints":[]})");
        ASSERT_TRUE(usdt) << usdt.error().full_text();
        proxy_.emplace(fake_->proxy());
    }
    // The windows go first, the seller before the buyer whose node it follows, while the proxy
    // they use is still in place. fake_ is null if SetUp was skipped before it was set, and a fake
    // that is not ready is not asked to reset.
    void TearDown() override {
        seller_.reset();
        buyer_.reset();
        proxy_.reset();
        if (fake_ != nullptr && fake_->ready() && !IsSkipped()) (void)fake_->control(R"({"op":"reset"})");
    }

    static std::uint64_t system_now() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count());
    }

    // Builds a window in `slot` and fills in its seams before any wallet is opened. Both windows
    // are given the same two ports, which is how the second one finds the program of the first.
    // `sent` is kept by address, so it must outlive the window.
    UiDriver& make_driver(std::optional<UiDriver>& slot, std::optional<std::filesystem::path> home,
                          const std::vector<std::uint16_t>& ports, ton::SentMessages& sent) {
        slot.emplace(test_support::UiOptions{
            .network = Network::Regtest,
            .home = std::move(home),
            .args = {"--regtest", "--no-lan", "--ton-api", fake_->rpc_url()}});
        WalletApp& app = slot->app();
        app.open_seams.p2p_port = ports[0];
        app.open_seams.wallet_port = ports[1];
        app.open_seams.listen_ip = IpAddress::loopback_v4();
        app.ton_seams.clock = fake_->unix_clock();
        app.ton_seams.sent = &sent;
        app.ton_seams.api_clock = std::make_shared<test_support::TestApiClock>();
        app.ton_seams.rest_base_url = fake_->rest_base_url();
        return *slot;
    }

    // The buyer (W43) with its own node, then the seller (W41) following it, in one HOME that
    // holds the private test chain; each TON wallet funded in the fake.
    void open_both() {
        const std::vector<std::uint16_t> ports = test_support::free_loopback_ports(2);
        UiDriver& buyer = make_driver(buyer_, std::nullopt, ports, buyer_sent_);
        // The chain is copied in before the wallet is opened, so the buyer's node starts on blocks
        // that already exist.
        test_support::base_chain(80).copy_to(buyer.home() / ".vorlen" / "regtest");
        buyer_ton_ = *ton::ton_keys_for(buyer_keys_, true);
        seller_ton_ = *ton::ton_keys_for(seller_keys_, true);
        // Amounts are in billionths of a GRAM: 10 GRAM for the buyer, who will pay 1 and the
        // network fees, and 2 GRAM for the seller, whose fees must be covered before anything
        // arrives.
        ASSERT_TRUE(test_support::fake_ton_fund(*fake_, buyer_ton_.wallet_address(), "10000000000"));
        ASSERT_TRUE(test_support::fake_ton_fund(*fake_, seller_ton_.wallet_address(), "2000000000"));
        ASSERT_NO_FATAL_FAILURE(open_wallet_file(buyer, buyer_keys_, buyer.home() / "buyer.json"));
        // The seller may start only when the buyer's node is up: it is meant to find a running
        // program on these ports and follow it instead of starting a node itself.
        buyer.run_until([&] { return test_support::linked_node(*shared(buyer)->lock()) != nullptr; },
                        120s, "the buyer's own node");

        // The same HOME as the buyer's, but another wallet file in it.
        UiDriver& seller = make_driver(seller_, buyer.home(), ports, seller_sent_);
        ASSERT_NO_FATAL_FAILURE(
            open_wallet_file(seller, seller_keys_, buyer.home() / "seller.json"));
        seller.run_until(
            [&] {
                // One lock covers both conditions, so they are read from the same moment.
                auto state = shared(seller)->lock();
                return test_support::linked_to(*state, ChainKeeper::RunningProgram) &&
                       state->wallet_view != nullptr;
            },
            120s, "the seller following the buyer's program");
    }

    static const SharedState& shared(UiDriver& ui) { return ui.app().session->shared; }

    // The Swap tab with the TON balances read, so the offer's checks see real values.
    void open_swap_tab(UiDriver& ui) {
        ui.app().select_tab(Tab::Swap);
        ui.run_until(
            [&] {
                // The shared pointer is copied before locking, which keeps the state alive for as
                // long as the lock is held.
                SharedTonState ton = ui.app().session->ton_state;
                auto state = ton->lock();
                return state->keys != nullptr && state->gram_balance && state->usdt_balance;
            },
            120s, "the TON wallet's balances");
        ui.frame();
        ui.frame();
    }

    // An address's balance in the fake, in billionths of a GRAM. A failed request or a number that
    // cannot be read also gives 0.
    ton::Coins fake_balance(const ton::TonAddress& address) {
        auto answer = fake_->control(R"({"op":"account","address":")" + address.to_raw() + "\"}");
        if (!answer) return 0;
        return ton::parse_u128_decimal(answer->find("balance")->as_string()).value_or(0);
    }

    // A paste as the user makes it: the field emptied while it is not being edited, then the
    // text put in and "Accept" pressed.
    static void paste_and_accept(UiDriver& ui, std::string text) {
        ui.app().swap_tab.paste_text = std::move(text);
        ui.frame();
        click(ui, "Accept");
    }

    test_support::FakeTonApi* fake_ = nullptr;
    std::optional<test_support::ScopedProxy> proxy_;
    const WalletKeys& seller_keys_ = test_support::funded_wallet().keys;
    WalletKeys buyer_keys_ = test_support::make_test_wallet(43).keys;
    ton::TonKeys buyer_ton_;
    ton::TonKeys seller_ton_;
    // Declared before the windows, which hold pointers to them. Their clock is the fake's, the
    // same one given to the windows, so ages of messages are measured in the chain's time.
    ton::SentMessages buyer_sent_{test_support::FakeTonApi::get().unix_clock()};
    ton::SentMessages seller_sent_{test_support::FakeTonApi::get().unix_clock()};
    // Declared last: destroyed first, so their threads end before what they were handed.
    std::optional<UiDriver> buyer_;
    std::optional<UiDriver> seller_;
};

TEST_F(SwapTabFrames, AGramSwapFromAPastedOfferToItsEnd) {
    ASSERT_NO_FATAL_FAILURE(open_both());
    UiDriver& buyer = *buyer_;
    UiDriver& seller = *seller_;
    ASSERT_NO_FATAL_FAILURE(open_swap_tab(buyer));
    EXPECT_TRUE(shows(buyer, "Enter an amount"));
    EXPECT_TRUE(shows(buyer, "Test network: VRL, GRAM and USDT here have no value."));
    EXPECT_TRUE(shows(buyer, "None yet."));
    EXPECT_TRUE(shows(buyer, "No trades yet"));

    // The buyer offers 1 GRAM for 1 VRL.
    const std::size_t derivations = ton::ton_derivations_on_this_thread();
    click(buyer, "to coin");
    // Choosing VRL as the coin to get turns the direction round, so this side gives GRAM and is
    // the buyer.
    buyer.click_kind("selectable", "VRL");
    EXPECT_FALSE(buyer.app().swap_tab.giving_vrl);
    type(buyer, "GRAM amount", "1");
    type(buyer, "VRL amount", "1");
    // 1 GRAM for 1 VRL: the price is worked out from the two amounts, without being typed.
    EXPECT_EQ(buyer.app().swap_tab.price_text, "1");
    ASSERT_TRUE(buyer.item("Make offer").enabled);
    click(buyer, "Make offer");
    const std::optional<RecordedItem> made = item_with_prefix(buyer, "Offer ");
    ASSERT_TRUE(made) << fmt::format("{}", fmt::join(buyer.texts(), " | "));
    EXPECT_TRUE(is_green(*made));
    EXPECT_TRUE(made->value.find(" made: buy 1.00000000 VRL for 1 GRAM on the regtest network")
                != std::string::npos)
        << made->value;
    ASSERT_TRUE(buyer.app().swap_tab.handoff);
    const std::string offer = buyer.app().swap_tab.handoff->text;
    EXPECT_TRUE(shows(buyer, "Your offer: send it to the other side, then paste their answer below."));
    EXPECT_TRUE(shows(buyer, offer));
    // The row in the list appears some frames after the message, so it is waited for.
    buyer.run_until([&] { return shows(buyer, "Offer made: waiting for the other side's answer to be pasted in."); },
                    10s, "the offer's row");
    click(buyer, "Details");
    EXPECT_TRUE(buyer.has_item("Copy the offer again"));
    EXPECT_FALSE(shows_prefix(buyer, "TON contract: "));
    // An offer without an answer is not a swap yet: there is no contract address to show and
    // nothing for a worker to do.
    EXPECT_TRUE(buyer.app().swap_tab.workers.empty());
    click(buyer, "Copy the offer again");
    EXPECT_EQ(buyer.clipboard(), offer);

    // The seller reads it broken over lines, and first says no.
    ASSERT_NO_FATAL_FAILURE(open_swap_tab(seller));
    const std::filesystem::path seller_swaps = swap::swap_store_path(seller.home() / "seller.json");
    // Line feeds and spaces inside the offer must not matter: the seller still gets to the terms.
    type(seller, "paste", broken_up(offer));
    click(seller, "Accept");
    EXPECT_TRUE(shows(seller, "Check the terms of this offer below before you confirm it."));
    EXPECT_TRUE(shows(seller, "You lock 1.00000000 VRL from this wallet, plus the fee, and get 1 GRAM."));
    // While the terms wait for a decision, "Accept" is disabled, which leaves "Cancel" and the
    // confirming button.
    EXPECT_FALSE(seller.item("Accept").enabled);
    click(seller, "Cancel");
    EXPECT_TRUE(shows(seller, "Not accepted: nothing was kept or sent."));
    // Cancelling keeps the pasted text, so the same offer can be accepted next without pasting
    // again, and it writes no swaps file.
    EXPECT_FALSE(seller.app().swap_tab.paste_text.empty());
    EXPECT_FALSE(std::filesystem::exists(seller_swaps));

    click(seller, "Accept");
    click(seller, "Confirm and start the swap");
    ASSERT_TRUE(shows_prefix(seller, "Accepted: you sell 1.00000000 VRL for 1 GRAM"))
        << fmt::format("{}", fmt::join(seller.texts(), " | "));
    EXPECT_TRUE(shows(seller, "Your answer: send it back to the other side. The swap runs on its own from now on."));
    ASSERT_TRUE(seller.app().swap_tab.handoff);
    const std::string answer = seller.app().swap_tab.handoff->text;
    seller.run_until(
        [&] {
            // A worker may exist before it has reported anything, so the wait is for its first
            // status text and not just for an entry in the map.
            auto& workers = seller.app().swap_tab.workers;
            return !workers.empty() && !swap_status_copy(workers.begin()->second).empty();
        },
        3s, "the seller's status line");
    EXPECT_EQ(ton::ton_derivations_on_this_thread(), derivations);

    // What the buyer's wallet refuses to take.
    paste_and_accept(buyer, offer);
    EXPECT_TRUE(shows(buyer, "this offer is from this same TON wallet"));
    {
        const swap::Deal deal = swap::make_deal(Network::Regtest, "1", "1", swap::Asset::Gram, 4,
                                                system_now())
                                    .value();
        // Two made-up addresses, one for each side, that belong to neither wallet of this test.
        ton::TonAddress stranger;
        stranger.account_id.fill(0x77);
        swap::Swap other = swap::make_swap_offer(swap::Role::Buyer, deal, stranger, system_now());
        // Plays the other side of the stranger's offer, to get an answer that is well formed in
        // itself. The one thing wrong with it is that this buyer never made the offer it belongs
        // to.
        auto offered = swap::offer_from_json(unwrap(other.mine)).value();
        ton::TonAddress taker;
        taker.account_id.fill(0x78);
        auto answered = swap::accept_swap_offer(offered, taker, system_now(),
                                                swap::swap_timing(Network::Regtest))
                            .value();
        paste_and_accept(buyer, answered.mine);
        EXPECT_TRUE(shows_prefix(buyer, "this answer is to an offer this wallet did not make: "))
            << fmt::format("{}", fmt::join(buyer.texts(), " | "));
        // A proper offer made for another network: the buyer's window runs on regtest and must
        // name the network it refuses.
        const swap::Deal test_deal = swap::make_deal(Network::Test, "1", "1", swap::Asset::Gram, 4,
                                                     system_now())
                                         .value();
        paste_and_accept(buyer, swap::make_swap_offer(swap::Role::Seller, test_deal, stranger,
                                                      system_now())
                                    .mine);
        EXPECT_TRUE(shows(buyer, "this offer is for the testnet network"));
        const std::optional<RecordedItem> refused = item_with_prefix(buyer, "this offer is for");
        ASSERT_TRUE(refused);
        EXPECT_TRUE(is_red(*refused));
    }

    // The answer: the swap is agreed and runs on its own on both sides.
    paste_and_accept(buyer, answer);
    ASSERT_TRUE(shows_prefix(buyer, "Swap ")) << fmt::format("{}", fmt::join(buyer.texts(), " | "));
    // The message shows the first eight characters of the swap's id, taken from the newest entry
    // in the list.
    EXPECT_TRUE(shows(buyer, fmt::format("Swap {} agreed. It runs on its own from now on.",
                                         buyer.app().swap_tab.swaps.back().id.substr(0, 8))));
    // An accepted answer empties the paste field and drops the offer text, since neither is of use
    // again. The refused pastes before it did not stop this offer from being completed.
    EXPECT_TRUE(buyer.app().swap_tab.paste_text.empty());
    EXPECT_FALSE(buyer.app().swap_tab.handoff);
    buyer.run_until([&] { return !buyer.app().swap_tab.workers.empty(); }, 3s, "the buyer's worker");

    // Taken before the swap pays out, because the wallet already holds the GRAM it was funded with
    // and just the difference tells what the swap brought.
    const ton::Coins seller_ton_before = fake_balance(seller_ton_.wallet_address());
    const std::shared_ptr<Node> node = test_support::linked_node(*shared(buyer)->lock());
    // A third wallet takes the block rewards, so mining does not change the VRL balance of buyer
    // or seller.
    const WalletAddress miner = test_support::make_test_wallet(44).address;
    auto last_pump = std::chrono::steady_clock::now();
    buyer.run_until(
        [&] {
            // run_until draws the buyer's frames; everything else has to be moved along from
            // inside its condition. Every two seconds the fake's time is brought up to the clock,
            // one block is mined and the seller's window gets a frame.
            if (std::chrono::steady_clock::now() - last_pump >= 2s) {
                last_pump = std::chrono::steady_clock::now();
                (void)fake_->move_time(system_now());
                test_support::mine_block(*node, miner);
                seller.frame();
            }
            // Exactly one finished row on each side: the swap must be neither missing nor listed
            // twice.
            return count_of(buyer, "Done: swapped.") == 1 && count_of(seller, "Done: swapped.") == 1;
        },
        240s, "both rows done");
    seller.frame();
    seller.frame();

    // The buyer's VRL came from the shared address, less the sweep's fee; the seller's GRAM.
    buyer.run_until([&] { return shared(buyer)->lock()->balance_total > 0; }, 60s, "the buyer's VRL");
    const std::uint64_t swept = shared(buyer)->lock()->balance_total;
    // VRL amounts have eight decimals, so 100'000'000 is the 1 VRL of the offer. The buyer must
    // have less than that, because the sweep pays a fee, but more than 0.99 VRL.
    EXPECT_LT(swept, 100'000'000u);
    EXPECT_GT(swept, 99'000'000u);
    const ton::Coins seller_ton_after = fake_balance(seller_ton_.wallet_address());
    // 1 GRAM is 1'000'000'000 units. The range of 0.9 to 1.1 GRAM leaves room for network fees and
    // still rules out a payment that is missing or made twice.
    EXPECT_GT(seller_ton_after, seller_ton_before + 900'000'000);
    EXPECT_LT(seller_ton_after, seller_ton_before + 1'100'000'000);

    for (UiDriver* ui : {&buyer, &seller}) {
        EXPECT_TRUE(shows(*ui, "last 1 GRAM"));
        EXPECT_TRUE(shows(*ui, "high 1.1  low 0.9"));
        // Finished swaps show no status line, whatever their workers wrote last.
        for (const auto& [id, status] : ui->app().swap_tab.workers) {
            // An empty status is let through without a search, as there is no text that could be
            // on the screen.
            const std::string text = swap_status_copy(status);
            EXPECT_TRUE(text.empty() || !shows(*ui, text)) << text;
        }
        // The buyer's details are still open from its offer.
        if (ui->has_item("Details")) click(*ui, "Details");
        EXPECT_TRUE(ui->has_item("Hide details"));
        EXPECT_TRUE(shows_prefix(*ui, "TON contract: k")) << fmt::format("{}", fmt::join(ui->texts(), " | "));
        EXPECT_TRUE(shows_prefix(*ui, "Shared VRL address: "));
    }
}

// A paste stops at 64 KiB, however much the clipboard holds; an offer is a few KB.
TEST(SwapTabPaste, TheFieldHoldsAtMost64KiB) {
    // Proxied connections are sent to a loopback port that was just free, so this test needs no
    // network and no fake API.
    test_support::ScopedProxy proxy(SocketAddress(IpAddress::loopback_v4(), test_support::free_loopback_ports(1)[0]));
    UiDriver ui({.network = Network::Regtest,
                 .args = {"--regtest"},
                 .open_routine = [](const OpenInput&, std::stop_token) {}});
    test_support::open_wallet_on_start_screen(ui, test_support::make_test_wallet(47).keys, kPassword);
    ui.app().select_tab(Tab::Swap);
    ui.frame();
    ui.frame();
    // The field has to be focused first, because a paste goes to the item being edited.
    click(ui, "paste");
    // 70,000 characters are more than the limit of 65,536: the beginning is kept and the rest cut
    // off. With the field full, the second paste of three more adds nothing.
    ui.paste(std::string(70'000, 'a'));
    ui.frame();
    EXPECT_EQ(ui.app().swap_tab.paste_text.size(), kSwapPasteBytes);
    ui.paste("bcd");
    EXPECT_EQ(ui.app().swap_tab.paste_text.size(), kSwapPasteBytes);
}

TEST(SwapTabMainNetwork, ShowsOnlyTheNoticeAndReadsNoSwapsFile) {
    test_support::ScopedProxy proxy(SocketAddress(IpAddress::loopback_v4(), test_support::free_loopback_ports(1)[0]));
    UiDriver ui({.network = Network::Main, .args = {"--no-tor", "--bootstrap", "none"}});
    // Done before the wallet is opened: this window has the ordinary open routine, so opening
    // starts real listening, which should not meet ports already in use.
    test_support::listen_on_free_ports(ui);
    test_support::open_wallet_on_start_screen(ui, test_support::make_test_wallet(45).keys, kPassword);
    ui.app().select_tab(Tab::Swap);
    ui.frame();
    ui.frame();
    EXPECT_TRUE(shows(ui, "Swap"));
    EXPECT_TRUE(shows(ui, "Swaps run only on the test networks until they have been independently reviewed."));
    EXPECT_FALSE(ui.has_item("Accept"));
    EXPECT_FALSE(ui.has_item("Your swaps"));
    // No reload time means that the tab has not tried to read a swaps file at all, and the check
    // after it shows that none was created either.
    EXPECT_FALSE(ui.app().swap_tab.last_reload);
    EXPECT_FALSE(std::filesystem::exists(
        swap::swap_store_path(test_support::default_wallet_file(ui))));
}

}  // namespace
}  // namespace vorlen::app::swap_tab_frames
