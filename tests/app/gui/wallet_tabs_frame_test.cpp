// Frame tests of the Receive, Backup and Mining tabs: wallets opened on the start screens in a
// temporary HOME, the real open routine with its own node on free loopback ports.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/core/backup.hpp"
#include "app/core/fatal_report.hpp"
#include "app/core/mining.hpp"
#include "app/core/options.hpp"
#include "app/core/peers_file.hpp"
#include "app/core/wallet_app.hpp"
#include "support/fake_chain_link.hpp"
#include "support/loopback.hpp"
#include "support/netns.hpp"
#include "support/node_program.hpp"
#include "support/regtest_harness.hpp"
#include "support/test_files.hpp"
#include "chain/pow.hpp"
#include "node/mining.hpp"
#include "support/ui_driver.hpp"
#include "ton/keys.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "util/thread.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app::wallet_tabs_frames {
namespace {

using namespace std::chrono_literals;
using test_support::default_wallet_file;
using test_support::holds;
using test_support::listen_on_free_ports;
using test_support::shows;
using test_support::UiDriver;

// Opens wallets through the start screens, moves through the tabs as a user would, and compares
// what is drawn with what lies behind it: keys, clipboard, password buffers, node and peers file.
// Work on other threads is awaited with run_until, followed by a further frame where the recorded
// items must catch up with the app's fields. The two hold types stop a worker before its work, so
// that the state in between can be checked. Mining tests swap in an engine or a whole chain link,
// which has to happen before the wallet is opened.
constexpr std::string_view kTabsPassword = "tabs pässword 1";

// Until the own node's status line shows, the header changes height and the items below move
// between frames, so that a click could miss.
void await_settled_header(UiDriver& ui) {
    ui.run_until(
        [&] {
            const std::vector<std::string> texts = ui.texts();
            return std::any_of(texts.begin(), texts.end(),
                               [](const std::string& text) { return text.starts_with("Block "); });
        },
        120s, "the own node's status line");
    // The line was found in a frame already drawn, perhaps the first to have it. Two more frames
    // let the items below reach their final places.
    ui.frame();
    ui.frame();
}

void create_on_start_screens(UiDriver& ui) {
    test_support::create_wallet_on_start_screens(ui, kTabsPassword);
    ui.frame();
    await_settled_header(ui);
}

// Pass false for own_node when the window will run no node itself, as with a followed program or a
// fake link; the wait for the header is then left out.
void open_on_start_screens(UiDriver& ui, const WalletKeys& keys, bool own_node = true) {
    test_support::open_wallet_on_start_screen(ui, keys, kTabsPassword);
    if (own_node) await_settled_header(ui);
}

// Needs an open session whose wallet holds full keys, as std::get throws for another alternative.
// The reference points into the session, so a test that needs the keys for longer copies them.
const WalletKeys& opened_keys(UiDriver& ui) {
    return std::get<WalletKeys>(*ui.app().session->wallet);
}

// Asks for a selectable, so that a heading or label with the same words is not clicked instead of
// the tab.
void open_tab(UiDriver& ui, std::string_view tab) { ui.click_kind("selectable", tab); }

// The typed password is gone from the field and from ImGui's edit state.
void expect_password_gone(UiDriver& ui, std::string_view typed) {
    // Looks at the whole capacity and not just the current length, since clearing a text by
    // setting its length to zero would leave the characters behind.
    SecretField& field = ui.app().backup_tab.password_text;
    EXPECT_TRUE(
        std::all_of(field.data(), field.data() + field.capacity(), [](char c) { return c == 0; }));
    // ImGui keeps copies of an edited text outside the field: the current text, the one from the
    // start of the edit, and undo records. Each is searched, the buffers up to their capacity,
    // because bytes beyond the current length can still hold old input.
    const ImGuiInputTextState& state = ImGui::GetCurrentContext()->InputTextState;
    EXPECT_FALSE(holds(state.TextA.Data, static_cast<std::size_t>(state.TextA.Capacity), typed));
    EXPECT_FALSE(holds(state.InitialTextA.Data,
                       static_cast<std::size_t>(state.InitialTextA.Capacity), typed));
    EXPECT_FALSE(holds(state.TextW.Data,
                       static_cast<std::size_t>(state.TextW.Capacity) * sizeof(ImWchar), typed));
    EXPECT_FALSE(holds(&state.Stb.undostate, sizeof(state.Stb.undostate), typed));
}

// The labels of the "phrase" grid as the last frame drew them.
std::vector<std::string> numbered_words(const UiDriver& ui) {
    // The grid's cells are told apart by kind, size and style together. The address on the Receive
    // tab is also "mono" but has size 15, so it would not be taken for a word.
    std::vector<std::string> cells;
    for (const RecordedItem& item : ui.items())
        if (item.kind == "label" && item.size == 16 && item.style == "mono")
            cells.push_back(item.value);
    return cells;
}

// Builds the cells expected from a phrase with single spaces. "sun moon" has 8 characters: the
// first space is at 3, giving " 1. sun", and start becomes 4; no further space is found, so end is
// 8, giving " 2. moon", and start becomes 9, which ends the loop. Numbers are padded to two
// places, so that 1 and 24 line up.
std::vector<std::string> numbered(std::string_view words) {
    std::vector<std::string> cells;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start <= words.size()) {
        std::size_t end = words.find(' ', start);
        if (end == std::string_view::npos) end = words.size();
        cells.push_back(fmt::format("{:>2}. {}", ++number, words.substr(start, end - start)));
        start = end + 1;
    }
    return cells;
}

// The gate is the password form before a secret is shown. "Show TON words" is left out on purpose,
// because a wallet without recovery words does not have that button.
bool gate_shown(const UiDriver& ui) {
    return ui.has_item("Show recovery words") && ui.has_item("Show view key");
}

// Holds the backup worker before its work until released.
struct BackupHold {
    // Starts at 0, so the worker blocks in acquire until release is called. The callback holds its
    // own share of the semaphore, which therefore stays alive for a worker that outlasts this
    // struct.
    std::shared_ptr<std::binary_semaphore> gate = std::make_shared<std::binary_semaphore>(0);
    explicit BackupHold(WalletApp& app) {
        // The callback stays with the job after this struct is gone. A test that goes on to start
        // further checks must call hold(nullptr), or the next worker would wait for a permit that
        // nobody gives.
        app.backup_tab.job.hold([gate = gate] { gate->acquire(); });
    }
    void release() { gate->release(); }
};

TEST(ReceiveAndBackupFrames, TheAddressToShareAndEachSecretOnlyAfterThePassword) {
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    listen_on_free_ports(ui);
    ASSERT_NO_FATAL_FAILURE(create_on_start_screens(ui));
    ASSERT_TRUE(ui.app().session);
    // A copy, from which the expected words, view key and TON words are worked out independently
    // of what the tab shows.
    const WalletKeys keys = opened_keys(ui);
    const std::string address = ui.app().session->address_text;

    open_tab(ui, "Receive");
    EXPECT_TRUE(shows(ui, "Receive VRL"));
    const RecordedItem& shown_address = ui.item(address);
    EXPECT_EQ(shown_address.style, "mono");
    EXPECT_EQ(shown_address.size, 15);
    EXPECT_FALSE(shows(ui, "Copied."));
    ui.click("Copy address");
    EXPECT_EQ(ui.clipboard(), address);
    EXPECT_TRUE(shows(ui, "Copied."));

    open_tab(ui, "Backup");
    ASSERT_TRUE(gate_shown(ui));
    EXPECT_TRUE(ui.has_item("Show TON words"));
    EXPECT_EQ(ui.item("Show view key").hover,
              "Lets someone see your incoming payments, never spend");

    // A wrong password: the spinner while the worker holds, then the refusal.
    {
        BackupHold hold(ui.app());
        // The "ä" takes two bytes in UTF-8, so the search for leftovers also covers text that is
        // not plain ASCII.
        const std::string wrong = "wrong pässword 9";
        ui.type("Password", wrong);
        ui.click("Show recovery words");
        EXPECT_TRUE(shows(ui, std::string(kCheckingPasswordText)));
        EXPECT_FALSE(ui.item("Show recovery words").enabled);
        EXPECT_FALSE(ui.item("Show view key").enabled);
        // Checked while the worker is still held: the typed text must be gone as soon as the check
        // begins, not just when it ends. The same check is repeated after the refusal.
        expect_password_gone(ui, wrong);
        hold.release();
        ui.run_until([&] { return shows(ui, "Wrong password."); }, 60s, "the refusal");
        EXPECT_EQ(ui.item("Wrong password.").colour.has_value(), true);
        EXPECT_EQ(ui.field("Password").value, "");
        expect_password_gone(ui, wrong);
        EXPECT_FALSE(ui.app().backup_tab.shown_words || ui.app().backup_tab.shown_view_key ||
                     ui.app().backup_tab.shown_ton_words);
    }
    // The hold's single permit is used up, so without this the next check would block for good.
    ui.app().backup_tab.job.hold(nullptr);

    // The right one and Enter: the 24 numbered words.
    ui.type("Password", kTabsPassword);
    // Enter in the password field has to do the same as "Show recovery words".
    ui.press_enter();
    ui.run_until([&] { return ui.app().backup_tab.shown_words.has_value(); }, 60s, "the words");
    // The wait ends when the app's field is set; the words are in the recorded items only after a
    // frame has drawn them.
    ui.frame();
    const std::vector<std::string> words = numbered_words(ui);
    EXPECT_EQ(words, numbered(recovery_words_text(keys)->view()));
    EXPECT_EQ(words.size(), 24u);
    EXPECT_FALSE(shows(ui, "Wrong password."));
    expect_password_gone(ui, kTabsPassword);
    ui.click("Hide the words");
    EXPECT_FALSE(ui.app().backup_tab.shown_words);
    EXPECT_TRUE(gate_shown(ui));

    // The view key, copied.
    const std::string view_key(view_key_text(keys).view());
    // The password is typed again for each secret, since hiding the last one leads back to the
    // gate with an empty field.
    ui.type("Password", kTabsPassword);
    ui.click("Show view key");
    ui.run_until([&] { return shows(ui, view_key); }, 60s, "the view key");
    EXPECT_EQ(ui.item(view_key).style, "mono");
    EXPECT_TRUE(shows(ui, "View key"));
    ui.click("Copy view key");
    EXPECT_EQ(ui.clipboard(), view_key);
    // Here no hide button is used: leaving the tab must itself drop the shown key, so that coming
    // back leads to the gate again.
    open_tab(ui, "Overview");
    open_tab(ui, "Backup");
    EXPECT_TRUE(gate_shown(ui));
    EXPECT_FALSE(ui.has_item(view_key));
    EXPECT_FALSE(ui.app().backup_tab.shown_view_key);

    // The TON words, derived off the window thread.
    const std::string ton_words(ton::ton_keys_for(keys, true)->mnemonic.view());
#ifdef VORLEN_TEST_HOOKS
    // Read after the test's own call of ton_keys_for above, so that whatever that call adds on
    // this thread is not put down to the app. An unchanged count later shows that the tab's
    // derivation ran on another thread.
    const std::size_t derivations = ton::ton_derivations_on_this_thread();
#endif
    ui.type("Password", kTabsPassword);
    ui.click("Show TON words");
    ui.run_until([&] { return ui.app().backup_tab.shown_ton_words.has_value(); }, 60s,
                 "the TON words");
    ui.frame();
#ifdef VORLEN_TEST_HOOKS
    EXPECT_EQ(ton::ton_derivations_on_this_thread(), derivations);
#endif
    EXPECT_TRUE(shows(ui, "TON words"));
    EXPECT_EQ(numbered_words(ui), numbered(ton_words));
    ui.click("Hide the TON words");
    EXPECT_FALSE(ui.app().backup_tab.shown_ton_words);
    EXPECT_TRUE(gate_shown(ui));

    // A tab change while the check runs abandons it.
    {
        BackupHold hold(ui.app());
        ui.type("Password", kTabsPassword);
        ui.click("Show view key");
        EXPECT_TRUE(shows(ui, std::string(kCheckingPasswordText)));
        // Taken before the tab change, which abandons the check. The watch still tells when that
        // worker has ended, although the tab no longer waits for it.
        const auto job = ui.app().backup_tab.job.watch();
        open_tab(ui, "Overview");
        open_tab(ui, "Backup");
        hold.release();
        ui.run_until([&] { return job.ended(); }, 60s, "the abandoned check");
        // The worker has ended by now; two frames give a late result the chance to appear, so that
        // its absence below means something.
        ui.frame();
        ui.frame();
        EXPECT_TRUE(gate_shown(ui));
        EXPECT_FALSE(shows(ui, view_key));
        EXPECT_FALSE(shows(ui, std::string(kCheckingPasswordText)));
        EXPECT_FALSE(ui.app().backup_tab.shown_view_key || ui.app().backup_tab.message);
    }
}

TEST(ReceiveAndBackupFrames, AWalletWithoutWordsAndAWalletFileReplacedOnDisk) {
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    listen_on_free_ports(ui);
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(3);
    const WalletKeys seeded = keys_from_seed_entropy(entropy);
    // The same spend key brought in without its seed. The wallet can spend as before, but there is
    // nothing to work its recovery words out from.
    const WalletKeys seedless = *keys_from_spend_key_hex(hex_encode(seeded.spend.encode()));
    ASSERT_NO_FATAL_FAILURE(open_on_start_screens(ui, seedless));
    open_tab(ui, "Backup");
    ASSERT_TRUE(gate_shown(ui));
    // The TON button is missing altogether, while the button for the recovery words stays and
    // answers with an explanation.
    EXPECT_FALSE(ui.has_item("Show TON words"));
    ui.type("Password", kTabsPassword);
    ui.click("Show recovery words");
    ui.run_until([&] { return shows(ui, std::string(kNoRecoveryWordsText)); }, 60s,
                 "the no-words text");

    entropy.fill(4);
    const WalletKeys other = keys_from_seed_entropy(entropy);
    // The other wallet is saved under the same password, so the password fits and only a
    // comparison with the open wallet's keys can reveal the exchange.
    ASSERT_TRUE(save_wallet_file(other, default_wallet_file(ui), as_bytes(kTabsPassword)));
    ui.type("Password", kTabsPassword);
    ui.click("Show view key");
    const std::string other_text = other_wallet_text(default_wallet_file(ui));
    ui.run_until([&] { return shows(ui, other_text); }, 60s, "the other-wallet text");
    EXPECT_FALSE(ui.app().backup_tab.shown_view_key);

    // The file now holds the open wallet's own spend key in plain text. The keys match, but there
    // is no password to compare with, so the tab must refuse and not accept whatever is typed. The
    // doubled braces are fmt's way of writing a single one.
    test_support::write_text(
        default_wallet_file(ui),
        fmt::format("{{\"spend_secret\": \"{}\"}}", hex_encode(seedless.spend.encode())));
    ui.type("Password", "whatever is typed");
    ui.click("Show view key");
    ui.run_until([&] { return shows(ui, std::string(kNoPasswordNowText)); }, 60s,
                 "the no-password text");
    EXPECT_FALSE(ui.app().backup_tab.shown_view_key);
}

std::optional<std::uint64_t> blocks_accepted(const UiDriver& ui) {
    for (const std::string& text : ui.texts()) {
        unsigned long long accepted = 0, rejected = 0;
        // Both numbers must be read for a text to count, which passes over other labels. The
        // result is empty while the line is not drawn, and callers treat that as zero blocks.
        if (std::sscanf(text.c_str(), "%llu accepted, %llu rejected", &accepted, &rejected) == 2)
            return accepted;
    }
    return std::nullopt;
}

// The state is locked for this one statement only. The returned pointer shares ownership, so the
// node can be used after the lock is given back.
std::shared_ptr<Node> own_node(UiDriver& ui) {
    return test_support::linked_node(*ui.app().session->shared->lock());
}

bool drawn_rate(const UiDriver& ui) {
    const std::vector<std::string> texts = ui.texts();
    return std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        // Before the first measurement the tab shows "measuring..." in place of a number, and that
        // must not pass for a rate.
        return text.ends_with(" H/s") && text != "measuring...";
    });
}

TEST(MiningFrames, MinesOnTheOwnNodeAndStops) {
    const test_support::BaseChain& base = test_support::base_chain(80);
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    listen_on_free_ports(ui);
    // The chain is copied in before the wallet is opened, so that the node finds 80 blocks on disk
    // when it starts.
    base.copy_to(data_dir(Network::Regtest));
    ASSERT_NO_FATAL_FAILURE(open_on_start_screens(ui, test_support::funded_wallet().keys));
    open_tab(ui, "Mining");
    ui.run_until([&] { return ui.has_item("Start mining"); }, 120s, "the own node's Mining tab");
    EXPECT_TRUE(shows(ui, "Mining"));
    EXPECT_TRUE(shows(ui, fmt::format("threads (this computer has {})", processor_count())));
    EXPECT_TRUE(shows(ui, "stopped"));
    EXPECT_TRUE(shows(ui, "-"));
    EXPECT_FALSE(shows(ui, "Not connected to any other node."));
    const std::vector<std::string> texts = ui.texts();
    // Looks for the warning by its first sentence, as more text may follow it; the check above
    // compares the whole label.
    EXPECT_FALSE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.starts_with("Not connected to any other node.");
    }));
    EXPECT_EQ(ui.item("Start mining").size, 18);

    // One thread is enough to find a block here and leaves the rest of the machine to the window
    // and the node.
    ui.app().mining_tab.threads = 1;
    ui.click("Start mining");
    ui.run_until([&] { return shows(ui, "mining") && ui.has_item("Stop mining"); }, 30s,
                 "mining on");
    EXPECT_TRUE(shows(ui, "measuring...") || drawn_rate(ui));
    ui.run_until([&] { return drawn_rate(ui); }, 120s, "a hash rate");
    // Hashing costs processor time, which a loaded machine gives slower: the bound is on the
    // miner's hashes going on.
    const std::shared_ptr<Node> node = own_node(ui);
    ASSERT_TRUE(node);
    constexpr std::uint64_t kFound = std::numeric_limits<std::uint64_t>::max();
    // One number carries both progress and goal: for example 500, then 900 hashes while nothing is
    // found, then the largest 64-bit value once a block is accepted. No real hash count comes near
    // that value, so it cannot end the wait by accident.
    ui.run_until_progress(
        [&] { return blocks_accepted(ui).value_or(0) >= 1 ? kFound : node->miner_stats->load(); },
        kFound, 60s, "a block found");
    const auto slider =
        std::find_if(ui.items().begin(), ui.items().end(),
                     [](const RecordedItem& item) { return item.kind == "slider"; });
    ASSERT_NE(slider, ui.items().end());
    // The thread count is fixed while the miner runs, so the slider must not take input until
    // mining has stopped.
    EXPECT_FALSE(slider->enabled);

    ui.click("Stop mining");
    ui.run_until([&] { return shows(ui, "stopped") && ui.has_item("Start mining"); }, 10s,
                 "mining off");
    // The button can come back disabled at first, so its being drawn and its being usable are
    // awaited separately.
    ui.run_until([&] { return ui.item("Start mining").enabled; }, 10s, "an enabled Start mining");

    open_tab(ui, "Overview");
    ui.run_until(
        [&] {
            // The lock goes when the lambda returns, before run_until draws the next frame, which
            // needs the state itself.
            auto state = ui.app().session->shared->lock();
            return state->wallet_view && state->wallet_view->height > 80;
        },
        60s, "the mined blocks in the wallet view");
    ui.frame();
    ui.frame();
    const std::vector<std::string> overview = ui.texts();
    // At least one and not exactly one, because the miner may find more blocks before the stop
    // takes effect.
    EXPECT_GE(std::count(overview.begin(), overview.end(), "Mined"), 1);
}

// A miner's engine that never finds a block and costs next to nothing: each hash fails after a
// millisecond. It counts the machines alive, one per worker thread of a template.
class IdleMiningEngine final : public PowEngine {
  public:
    Result<std::shared_ptr<void>> make_cache(ByteSpan) const override {
        // A cache without meaning, but not null, so that the miner sees a success and goes on to
        // make its machines.
        return std::make_shared<int>(0);
    }
    Result<PowMachine> make_machine(const std::shared_ptr<void>& cache) const override {
        ++*live;
        PowMachine machine;
        machine.cache = cache;
        // The machine owns a dummy int whose deleter takes it off the count again. The deleter
        // holds its own share of the counter, so a machine destroyed after the engine still has a
        // valid number to lower.
        machine.vm = {new int(0), [live = live](void* vm) {
                          --*live;
                          delete static_cast<int*>(vm);
                      }};
        return machine;
    }
    Result<Bytes> hash(const PowMachine&, ByteSpan) const override {
        std::this_thread::sleep_for(1ms);
        return fail("no luck");
    }
    std::shared_ptr<std::atomic<std::int64_t>> live = std::make_shared<std::atomic<std::int64_t>>(0);
};

// Ctrl+click makes the threads slider a text field. What is typed there is clamped to 1 … the
// processor count, and mining starts with the clamped count: one machine per worker thread.
TEST(MiningFrames, TypedThreadCountsAreClamped) {
    const test_support::BaseChain& base = test_support::base_chain(80);
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    listen_on_free_ports(ui);
    auto engine = std::make_shared<IdleMiningEngine>();
    // Has to be set before the wallet is opened, because the node is started during the opening.
    ui.app().open_seams.node.mining_engine = engine;
    base.copy_to(data_dir(Network::Regtest));
    ASSERT_NO_FATAL_FAILURE(open_on_start_screens(ui, test_support::funded_wallet().keys));
    open_tab(ui, "Mining");
    ui.run_until([&] { return ui.has_item("Start mining"); }, 120s, "the own node's Mining tab");
    const std::uint64_t processors = mining_threads_limit(processor_count());
    const std::string slider = fmt::format("threads (this computer has {})", processor_count());
    struct Case {
        std::string typed;
        std::uint64_t kept;
    };
    // With a limit of 4 the cases read: 0 gives 1, 5 gives 4, -1 gives 4 and 1 stays 1. The -1
    // ends at the upper bound and not at the lower, as a huge unsigned number would.
    const std::vector<Case> cases = {
        {"0", 1},
        {std::to_string(processors + 1), processors},
        {"-1", processors},
        {"1", 1},
    };
    for (const Case& c : cases) {
        ui.type_into_slider(slider, c.typed);
        ui.frame();
        EXPECT_EQ(ui.app().mining_tab.threads, c.kept) << c.typed;
        const auto shown = std::find_if(ui.items().begin(), ui.items().end(), [](const RecordedItem& item) {
            return item.kind == "slider";
        });
        ASSERT_NE(shown, ui.items().end());
        EXPECT_EQ(shown->value, std::to_string(c.kept)) << c.typed;
    }
    // The worst input is typed once more just before the start, so that the count of machines
    // below proves that the clamped number reached the miner and not only the slider.
    ui.type_into_slider(slider, "-1");
    ui.frame();
    ui.click("Start mining");
    ui.run_until([&] { return shows(ui, "mining") && ui.has_item("Stop mining"); }, 30s,
                 "mining on");
    ui.run_until([&] { return engine->live->load() == static_cast<std::int64_t>(processors); },
                 60s, "one machine per thread");
    // The button "OK" belongs to the report of an unexpected error, so its absence shows that no
    // mining thread ended by one.
    EXPECT_FALSE(ui.has_item("OK")) << "no error report";
    ui.click("Stop mining");
    ui.run_until([&] { return shows(ui, "stopped") && ui.has_item("Start mining"); }, 30s,
                 "mining off");
}

TEST(MiningFrames, StartIsCarriedOutOnceAtTheNextStep) {
    const test_support::BaseChain& base = test_support::base_chain(80);
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    listen_on_free_ports(ui);
    ui.app().open_seams.node.mining_engine = std::make_shared<IdleMiningEngine>();
    base.copy_to(data_dir(Network::Regtest));
    ASSERT_NO_FATAL_FAILURE(open_on_start_screens(ui, test_support::funded_wallet().keys));
    open_tab(ui, "Mining");
    ui.run_until([&] { return ui.has_item("Start mining"); }, 120s, "the own node's Mining tab");
    const std::shared_ptr<Node> node = own_node(ui);
    ASSERT_TRUE(node);
    ui.app().mining_tab.threads = 1;
    // Unlike the clicks elsewhere, this stops right after the release, so that the request can be
    // seen waiting while the node is still idle. The next frame carries it out.
    ui.press_and_release("Start mining");
    EXPECT_TRUE(ui.app().mining_tab.requests.start);
    EXPECT_FALSE(node->is_mining());
    ui.frame();
    EXPECT_TRUE(node->is_mining());
    // The request has to be cleared once it is carried out. If it stayed set, the frames after the
    // stop below would start the miner again.
    EXPECT_FALSE(ui.app().mining_tab.requests.any());
    // Stopped behind the tab's back: no second start follows.
    stop_mining(*node);
    ui.frame();
    ui.frame();
    EXPECT_FALSE(node->is_mining());
}

// A miner's engine whose cache for a seed cannot be made: the mining thread ends by the error,
// as it did when a typed thread count reached the miner unclamped.
class ThrowingMiningEngine final : public PowEngine {
  public:
    Result<std::shared_ptr<void>> make_cache(ByteSpan) const override {
        // Thrown and not returned as a failed Result, so it leaves the mining thread as an
        // exception. Its text comes back at the end of the reason that the test expects from the
        // tab.
        throw std::length_error("vector::reserve");
    }
    Result<PowMachine> make_machine(const std::shared_ptr<void>&) const override {
        // Present because the interface asks for it. The thread has already ended at the cache,
        // which comes first.
        return fail("no machine without a cache");
    }
    Result<Bytes> hash(const PowMachine&, ByteSpan) const override { return fail("no machine"); }
};

// The error is reported once; after "OK" the tab says that mining stopped and why, not "mining"
// for good, and mining can be started again.
TEST(MiningFrames, AMiningThreadThatEndsByAnErrorLeavesTheTabStoppedWithItsReason) {
    // The handlers belong to the whole process, so the old one is kept and put back at the end for
    // the tests that follow.
    const std::terminate_handler previous_terminate = std::get_terminate();
    install_fatal_report();
    {
        const test_support::BaseChain& base = test_support::base_chain(80);
        UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
        listen_on_free_ports(ui);
        ui.app().open_seams.node.mining_engine = std::make_shared<ThrowingMiningEngine>();
        base.copy_to(data_dir(Network::Regtest));
        ASSERT_NO_FATAL_FAILURE(open_on_start_screens(ui, test_support::funded_wallet().keys));
        open_tab(ui, "Mining");
        ui.run_until([&] { return ui.has_item("Start mining"); }, 120s, "the own node's Mining tab");
        ui.click("Start mining");
        // Waits until the button is in view as well as recorded, so that the press does not go to
        // a dialog that is not yet on the screen.
        ui.run_until([&] { return ui.has_item("OK") && ui.item("OK").visible(); }, 60s,
                     "the report of the mining thread's error");
        ui.press_ok();
        // The text of the exception follows the words that say a mining thread stopped, so the
        // user learns the cause after the dialog has been closed too.
        const std::string reason = "Mining stopped: a mining thread stopped: vector::reserve";
        ui.run_until([&] { return shows(ui, "stopped") && shows(ui, reason); }, 60s,
                     "the tab saying mining stopped and why");
        EXPECT_FALSE(shows(ui, "mining"));
        EXPECT_FALSE(ui.has_item("Stop mining"));
        ui.run_until([&] { return ui.has_item("Start mining") && ui.item("Start mining").enabled; },
                     30s, "Start mining offered again");
    }
    // Comes after the inner block on purpose: the window and its node are destroyed there, so
    // their threads are not left running while the handlers change.
    set_unexpected_error_handler(nullptr);
    std::set_terminate(previous_terminate);
}

TEST(MiningFrames, AFollowerShowsOnlyTheTwoLabels) {
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    listen_on_free_ports(ui);
    // Declared before the program that logs into it, so that it is removed only after the program
    // has been destroyed.
    test_support::TempFolder logs;
    ASSERT_TRUE(create_folders(data_dir(Network::Regtest)));
    // A separate node program on the same data folder, offering its wallet interface on the port
    // that the window is set to use. The window therefore finds a running node and follows it.
    // Port 0 lets the system pick a free port for listening.
    test_support::NodeProgram program(
        {"--regtest", "--stop-on-eof", "--quiet", "--listen", "127.0.0.1:0", "--wallet-interface",
         fmt::format("127.0.0.1:{}", *ui.app().open_seams.wallet_port), "--dir",
         data_dir(Network::Regtest).string()},
        logs.path(), 1);
    // The program must be ready before the wallet is opened; otherwise the window might find
    // nobody there and start a node of its own.
    program.wait_ready();
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(5);
    ASSERT_NO_FATAL_FAILURE(open_on_start_screens(ui, keys_from_seed_entropy(entropy), false));
    open_tab(ui, "Mining");
    ui.run_until(
        [&] {
            // The Mining tab depends on who keeps the chain, so the test waits for that link
            // before it judges the labels.
            return test_support::linked_to(*ui.app().session->shared->lock(),
                                           ChainKeeper::RunningProgram);
        },
        120s, "following the running program");
    ui.frame();
    EXPECT_TRUE(shows(ui, std::string(kMiningElsewhereText)));
    EXPECT_TRUE(shows(ui, std::string(kMiningElsewhereCloseText)));
    EXPECT_FALSE(ui.has_item("Start mining"));
    EXPECT_FALSE(ui.has_item("Connect"));
    EXPECT_FALSE(shows(ui, "stopped"));
}

// No node at all: a link of the test's own stands behind the window. Each press of the Mining
// tab's buttons reaches it once, with the wallet's address and the threads chosen.
TEST(MiningFrames, EachButtonReachesTheChainLinkOnce) {
    const auto link = test_support::fake_link();
    // Replaces the whole open routine: it puts the fake link and a height into the shared state
    // and returns. The link is captured by value, so the test and the window share one object.
    const OpenRoutine linked = [link](const OpenInput& input, std::stop_token) {
        auto state = input.shared->lock();
        state->chain_link = link;
        state->wallet_height = 80;
    };
    UiDriver ui({.network = Network::Regtest, .open_routine = linked});
    ASSERT_NO_FATAL_FAILURE(open_on_start_screens(ui, test_support::funded_wallet().keys, false));
    open_tab(ui, "Mining");
    ui.run_until([&] { return ui.has_item("Start mining"); }, 10s, "the Mining tab over the link");
    ui.app().mining_tab.threads = 1;
    ui.click("Start mining");
    ui.run_until([&] { return !link->mining_starts().empty(); }, 10s, "mining asked of the link");
    // One more frame after the first request has arrived, so that a request sent again with each
    // frame would show in the count.
    ui.frame();
    const std::vector<test_support::FakeChainLink::MiningStart> starts = link->mining_starts();
    ASSERT_EQ(starts.size(), 1u);
    // The link must be given the public keys of the open wallet, so that the rewards go to it.
    EXPECT_EQ(starts[0].payout, wallet_public_keys(test_support::funded_wallet().keys));
    EXPECT_EQ(starts[0].threads, 1u);
    EXPECT_EQ(link->mining_stops(), 0u);

    // The link's next status says it mines.
    ui.app().session->shared->lock()->mining = true;
    ui.frame();
    ui.click("Stop mining");
    ui.run_until([&] { return link->mining_stops() != 0; }, 10s, "the stop asked of the link");
    ui.frame();
    EXPECT_EQ(link->mining_stops(), 1u);
    // Counted again at the end, to show that the stop did not set off another start.
    EXPECT_EQ(link->mining_starts().size(), 1u);
}

// The message for addresses dialled directly. Onion addresses get a different wording, which the
// test spells out where it needs it.
std::string remembered(std::string_view address) {
    return fmt::format(
        "Connecting to {}. It is remembered and tried again each time the wallet opens.", address);
}

// Holds the lookup worker before its lookup until released.
struct LookupHold {
    std::shared_ptr<std::binary_semaphore> gate = std::make_shared<std::binary_semaphore>(0);
    explicit LookupHold(WalletApp& app) {
        // Works as in BackupHold: the callback shares the semaphore with the worker and stays set
        // until the test calls hold(nullptr).
        app.mining_tab.connect_job.hold([gate = gate] { gate->acquire(); });
    }
    void release() { gate->release(); }
};

void await_own_node_tab(UiDriver& ui) {
    open_tab(ui, "Mining");
    // "Connect" shows that the window runs a node of its own, as the tab of a follower does not
    // have that button.
    ui.run_until([&] { return ui.has_item("Connect"); }, 120s, "the own node's Mining tab");
}

TEST(ConnectFrames, ReachesNodesByAddressAndByNameAndRemembersThem) {
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    listen_on_free_ports(ui);
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(6);
    ASSERT_NO_FATAL_FAILURE(open_on_start_screens(ui, keys_from_seed_entropy(entropy)));
    await_own_node_tab(ui);
    EXPECT_EQ(ui.field("Connect to another computer").value, "");

    test_support::RegtestNode m({.name = "M"});
    const std::string m_text = m.p2p_text();
    ui.type("Connect to another computer", m_text);
    ui.click("Connect");
    // A numeric address needs no lookup, so the message is there right after the click and the
    // test need not wait for a worker.
    EXPECT_TRUE(shows(ui, remembered(m_text)));
    EXPECT_EQ(ui.item(remembered(m_text)).style, "weak");
    EXPECT_EQ(ui.field("Connect to another computer").value, "");
    test_support::wait_until(60s, "M counts the app as a peer",
                             [&] { return m.peer_count() >= 1; });
    // The newest entry stands last in the file, which is why each step compares just the end of
    // the list.
    EXPECT_EQ(read_peers_file(Network::Regtest).back(), m_text);

    test_support::RegtestNode m2({.name = "M2"});
    // A name in place of a number, so this connection has to go through the lookup worker that the
    // hold can stop.
    const std::string by_name = fmt::format("localhost:{}", m2.p2p_address().port());
    {
        LookupHold hold(ui.app());
        ui.type("Connect to another computer", by_name);
        ui.press_enter();
        EXPECT_TRUE(shows(ui, fmt::format("Looking up {}...", by_name)));
        EXPECT_FALSE(ui.item("Connect").enabled);
        hold.release();
        ui.run_until([&] { return shows(ui, remembered(by_name)); }, 60s, "the name dialled");
    }
    // Takes the used-up hold away before the next connections are tried.
    ui.app().mining_tab.connect_job.hold(nullptr);
    EXPECT_EQ(ui.field("Connect to another computer").value, "");
    test_support::wait_until(60s, "M2 counts the app as a peer",
                             [&] { return m2.peer_count() >= 1; });
    // The name is remembered as it was typed and not the address it led to, so it is looked up
    // afresh when the wallet opens again.
    EXPECT_EQ(read_peers_file(Network::Regtest).back(), by_name);

    ui.type("Connect to another computer", "127.0.0.2");
    ui.click("Connect");
    // No port was typed, so the chain's default, 34080, is added. Nothing has to answer at that
    // address, since the message speaks only of an attempt.
    EXPECT_TRUE(shows(ui, remembered("127.0.0.2:34080")));

    // Has the length of an onion service's name. Such names cannot be looked up in the usual way,
    // so the message appears at once and names the route through Tor or I2P.
    const std::string onion = std::string(56, 'c') + ".onion";
    ui.type("Connect to another computer", onion);
    ui.click("Connect");
    const std::string routed = fmt::format(
        "Connecting to {}:34080 through Tor or I2P. It is remembered and tried again each time "
        "the wallet opens.",
        onion);
    EXPECT_TRUE(shows(ui, routed));
    EXPECT_EQ(read_peers_file(Network::Regtest).back(), onion + ":34080");
}

TEST(ConnectFrames, ANameThatIsNotFoundKeepsTheTypedText) {
    // Declared first: everything the test starts stays inside and ends before it goes.
    test_support::OwnNetworkNamespace ns;
    // Not every system lets a test have a network namespace of its own; there the case is skipped
    // and does not fail.
    if (!ns.ok()) GTEST_SKIP() << ns.error();
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    listen_on_free_ports(ui);
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(8);
    ASSERT_NO_FATAL_FAILURE(open_on_start_screens(ui, keys_from_seed_entropy(entropy)));
    await_own_node_tab(ui);
    // The ending .invalid is reserved for names that do not exist, so no real host can ever answer
    // to this one.
    ui.type("Connect to another computer", "no-such-host.invalid");
    ui.click("Connect");
    const std::string prefix = "Cannot find no-such-host.invalid:34080: ";
    // Waits on the app's message and compares its beginning only, because the reason after the
    // colon comes from the system's resolver and differs between machines.
    ui.run_until(
        [&] {
            const auto& message = ui.app().mining_tab.connect_message;
            return message && message->starts_with(prefix);
        },
        60s, "the lookup's failure");
    ui.frame();
    EXPECT_TRUE(shows(ui, *ui.app().mining_tab.connect_message));
    // After a failure the text stays in the field, so that a typing mistake can be corrected. The
    // successful cases above clear it.
    EXPECT_EQ(ui.field("Connect to another computer").value, "no-such-host.invalid");
    // A name that could not be found must not be remembered, or it would be tried again at each
    // opening.
    EXPECT_TRUE(read_peers_file(Network::Regtest).empty());
}

}  // namespace
}  // namespace vorlen::app::wallet_tabs_frames
