// The desktop program end to end: real vorlen-wallet windows on the private test chain, each case
// under an Xvfb display of its own, driven by real X input as a user drives them (the window
// driver). Every program runs on ports of its own, so the cases run side by side.
//
// Chain facts are read outside the window: through a program's wallet interface with public
// answers (chain facts need no owner rights), never from balances, since mining pays the open
// wallet and each new block on the base chain also unlocks an older coinbase.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/keys.hpp"
#include "swap/engine.hpp"
#include "swap/swap_store.hpp"
#include "ton/coins.hpp"
#include "ton/keys.hpp"
#include "ton/wallet.hpp"
#include "util/atomic_file.hpp"
#include "util/hex.hpp"
#include "support/chain_builder.hpp"
#include "support/fake_ton_api.hpp"
#include "support/fake_ton_wallet.hpp"
#include "support/regtest_harness.hpp"
#include "support/window_driver.hpp"
#include "wallet/amount.hpp"
#include "wallet/wallet.hpp"
#include "wallet/wallet_file.hpp"
#include "wallet_interface/client.hpp"

namespace vorlen::test_support {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "window flow password";
constexpr std::uint64_t kBaseLength = 80;
constexpr std::uint64_t kVrl = 100'000'000;

class DesktopWindow : public ::testing::Test {
  protected:
    // The case's folder, display and programs; every wait of the case ends within `bound` of
    // this first call.
    WindowCase& window_case(std::chrono::seconds bound) {
        if (!case_)
            case_.emplace(::testing::UnitTest::GetInstance()->current_test_info()->name(), bound);
        return *case_;
    }
    // Every program of the case ends here, failed or not, and leaves no sanitizer report.
    void TearDown() override {
        if (!case_) return;
        if (HasFailure())
            for (const std::string& tail : case_->error_tails()) ADD_FAILURE() << tail;
        for (const std::string& line : case_->end_programs()) ADD_FAILURE() << line;
    }

  private:
    std::optional<WindowCase> case_;
};

// ---- Files and the start screens

std::filesystem::path save_wallet(const std::filesystem::path& home, std::string_view name,
                                  const WalletKeys& keys) {
    const std::filesystem::path path = home / name;
    if (auto saved = save_wallet_file(keys, path, as_bytes(kPassword)); !saved)
        throw HarnessFailure(
            fmt::format("saving {}: {}", path.string(), saved.error().full_text()));
    return path;
}

// The wallet file named on the start screen, opened with the password; up to the tab bar.
void open_wallet(WalletProgram& program, const std::filesystem::path& file) {
    program.type_into("Wallet file", file.string());
    program.wait_for_item("Open wallet", "button");
    program.type_into("Password", kPassword);
    program.screenshot("open-form");
    program.click("Open wallet", "button");
    program.wait_for(120s, "the wallet window",
                     [](const Layout& shown) { return shown.find("Overview", "selectable"); });
}

// Clicks the tab until the tab bar shows it chosen: while the wallet window settles, the lines
// above the tab bar come and go, so a click aimed at the last frame's place may miss the tab.
void select_tab(WalletProgram& program, std::string_view tab) {
    const auto chosen = [&](const Layout& shown) {
        const LayoutItem* item = shown.find(tab, "selectable");
        return item != nullptr && item->value == "1";
    };
    for (int attempt = 1; attempt < 10; ++attempt) {
        program.click(tab, "selectable");
        if (program.poll_for(3s, chosen)) return;
    }
    program.click(tab, "selectable");
    program.wait_for(30s, fmt::format("the {} tab selected", tab), chosen);
}

// ---- What the window shows

// The status line: "Block N - …", perhaps after the warnings that go first.
const LayoutItem* status_line(const Layout& shown) {
    static const std::regex form(R"(^(.* - )?Block \d+ - .*)");
    for (const LayoutItem& item : shown.items())
        if (item.kind == "label" && std::regex_match(item.value, form)) return &item;
    return nullptr;
}
std::optional<std::uint64_t> shown_height(const Layout& shown) {
    static const std::regex number(R"((?:^|.* - )Block (\d+) - .*)");
    const LayoutItem* line = status_line(shown);
    std::smatch match;
    if (line == nullptr || !std::regex_match(line->value, match, number)) return std::nullopt;
    return std::stoull(match[1]);
}
bool own_node_line(const Layout& shown, std::uint64_t height, std::uint64_t peers) {
    const LayoutItem* line = status_line(shown);
    return line != nullptr && line->value.find(fmt::format("Block {} - {} peers - ", height,
                                                           peers)) != std::string::npos;
}
bool follower_line(const Layout& shown, std::uint64_t height) {
    const LayoutItem* line = status_line(shown);
    return line != nullptr &&
           line->value ==
               fmt::format("Block {} - using the node already running on this computer", height);
}

// The Overview's total, "{} VRL", under "Balance".
std::optional<std::string> shown_total(const Layout& shown) {
    const LayoutItem* total = shown.after(shown.find("Balance", "label"));
    if (total == nullptr || total->kind != "label") return std::nullopt;
    return total->value;
}
std::string vrl(std::uint64_t amount) { return format_amount(amount) + " VRL"; }
// The total and the line of what can be sent now, as the Overview shows them.
std::optional<std::pair<std::string, std::string>> shown_balances(const Layout& shown) {
    const auto total = shown_total(shown);
    const LayoutItem* available = shown.find_text_starting("Available to send now: ");
    if (!total || available == nullptr) return std::nullopt;
    return std::pair{*total, available->value};
}

// The address the Receive tab shows.
std::string shown_address(WalletProgram& program) {
    std::string address;
    program.wait_for(30s, "the wallet's address", [&](const Layout& shown) {
        for (const LayoutItem& item : shown.items())
            if (item.kind == "label" && parse_address(item.value)) address = item.value;
        return !address.empty();
    });
    return address;
}

// A row of the history table as drawn: its kind, amount and confirmations cells.
struct ShownRow {
    std::string kind, amount, confirmations;
    int y = 0, h = 0;
    bool operator==(const ShownRow&) const = default;
};
std::vector<ShownRow> history_rows(const Layout& shown) {
    static const std::set<std::string> kinds = {"Mined", "Received", "Sent (with fee)", "Sending"};
    std::vector<ShownRow> rows;
    const auto& items = shown.items();
    for (std::size_t at = 0; at + 2 < items.size(); ++at)
        if (items[at].kind == "label" && kinds.contains(items[at].value) &&
            items[at + 1].kind == "label" && items[at + 2].kind == "label")
            rows.push_back({items[at].value, items[at + 1].value, items[at + 2].value, items[at].y,
                            items[at].h});
    return rows;
}
// At least 10 confirmations, without "(locked)": the history shows the bare count from there.
bool confirmed(const ShownRow& row) {
    static const std::regex count(R"(\d+)");
    return std::regex_match(row.confirmations, count) && std::stoull(row.confirmations) >= 10;
}
std::size_t count_rows(const Layout& shown, std::string_view kind, std::string_view amount) {
    std::size_t count = 0;
    for (const ShownRow& row : history_rows(shown))
        if (row.kind == kind && row.amount == amount) ++count;
    return count;
}

// The Overview's history scrolled to its top, where the payments not in the chain yet are.
Layout history_top(WalletProgram& program) {
    const Layout shown = program.wait_for(30s, "the history", [](const Layout& l) {
        return l.find("overview history", "scroll") != nullptr;
    });
    const LayoutItem area = *shown.find("overview history", "scroll");
    program.wheel(area.centre_x(), area.centre_y(), -50);
    const std::vector<ShownRow> rows = history_rows(shown);
    return program.poll_for(2s, [&](const Layout& next) { return history_rows(next) != rows; })
        .value_or(program.layout());
}

// Searches the Overview's history for a row, turning the wheel from the top down and back while
// the list stands still (mining off).
ShownRow find_history_row(WalletProgram& program, std::string_view what,
                          const std::function<bool(const ShownRow&)>& wanted,
                          std::chrono::seconds bound = 60s) {
    const auto until = program.until(bound);
    const auto history = [](const Layout& shown) {
        return shown.find("overview history", "scroll") != nullptr;
    };
    Layout shown = program.wait_for(30s, "the history", history);
    const LayoutItem area = *shown.find("overview history", "scroll");
    program.wheel(area.centre_x(), area.centre_y(), -50);
    int direction = 1;
    for (;;) {
        shown = program.wait_for(30s, "the history", history);
        // Whole, between the header row, which stays, and the sideways scroll bar.
        const LayoutItem* header = shown.find("Date", "label");
        const int top = header != nullptr ? header->y + header->h : area.y;
        const int bottom = area.y + area.h - 16;
        const std::vector<ShownRow> rows = history_rows(shown);
        for (const ShownRow& row : rows)
            if (wanted(row) && row.y >= top && row.y + row.h <= bottom) return row;
        if (std::chrono::steady_clock::now() >= until) {
            program.fail_past_bound(fmt::format("a history row {}", what), &shown);
            program.fail(fmt::format("no history row {}", what), &shown);
        }
        program.wheel(area.centre_x(), area.centre_y(), direction);
        const bool moved =
            program.poll_for(2s, [&](const Layout& next) { return history_rows(next) != rows; })
                .has_value();
        if (!moved) direction = -direction;
    }
}

// ---- Mining, through the Mining tab

void start_mining(WalletProgram& program) {
    select_tab(program, "Mining");
    // One thread: the slider dragged to its left end.
    for (int attempt = 1;; ++attempt) {
        const Layout shown = program.wait_for(60s, "the threads slider", [](const Layout& l) {
            for (const LayoutItem& item : l.items())
                if (item.kind == "slider" && item.enabled) return true;
            return false;
        });
        const LayoutItem* slider = nullptr;
        for (const LayoutItem& item : shown.items())
            if (item.kind == "slider") slider = &item;
        if (slider->value == "1") break;
        if (attempt == 4) program.fail("the threads slider never reached 1", &shown);
        // Let go only once a frame saw the pointer at the left end with the button held.
        program.press_at(slider->centre_x(), slider->centre_y());
        program.move_pointer(slider->x, slider->centre_y());
        program.poll_for(5s, [](const Layout& l) {
            for (const LayoutItem& item : l.items())
                if (item.kind == "slider" && item.value == "1") return true;
            return false;
        });
        program.release();
    }
    program.click("Start mining", "button");
    program.wait_for(30s, "\"Stop mining\"",
                     [](const Layout& shown) { return shown.find("Stop mining", "button"); });
    program.screenshot("mining");
}

void stop_mining(WalletProgram& program) {
    select_tab(program, "Mining");
    program.click("Stop mining", "button");
    program.wait_for(30s, "mining stopped", [](const Layout& shown) {
        return shown.find("Start mining", "button") && shown.find("stopped", "label");
    });
    program.screenshot("mining-stopped");
}

// ---- Chain facts, through a program's wallet interface

ChainViewPtr chain_view(const WalletProgram& program) {
    auto view = wi::sync_from_node(program.wallet_interface(), Network::Regtest, std::nullopt);
    if (!view)
        throw HarnessFailure(
            fmt::format("{}'s wallet interface: {}", program.name(), view.error().full_text()));
    return *view;
}

// The outputs outside coinbases that pay `to`.
std::vector<FoundOutput> outputs_paying(const ChainView& view, const WalletKeys& to) {
    return find_outputs_to_keys(to.view, public_keys_from_secrets(to).spend, view);
}
std::size_t outputs_of(const std::vector<FoundOutput>& outputs, std::uint64_t amount) {
    return static_cast<std::size_t>(std::count_if(
        outputs.begin(), outputs.end(), [&](const FoundOutput& o) { return o.amount == amount; }));
}

// The transactions after the base chain that spend outputs of `keys`; a key image spent by two
// of them counts in both.
std::size_t spends_after_base(const ChainView& view, const WalletKeys& keys) {
    std::set<Bytes32> images;
    for (const OwnedOutput& output : owned_outputs(keys, view))
        images.insert(output.key_image.encode());
    std::size_t spends = 0;
    for (const CompactBlock& block : view.blocks) {
        if (block.height < kBaseLength) continue;
        for (const CompactTx& tx : block.txs)
            if (std::any_of(tx.key_images.begin(), tx.key_images.end(),
                            [&](const Bytes32& image) { return images.contains(image); }))
                ++spends;
    }
    return spends;
}

// Mining, syncing and scanning cost processor time, which a loaded machine gives slower: their
// waits are bounded by progress, `kStall` without a new block.
constexpr auto kStall = 60s;
// A measure that reaches every target: what was waited for is there.
constexpr std::uint64_t kThere = std::numeric_limits<std::uint64_t>::max();

// Re-reads the chain through `program`'s interface every second until `holds`, while its
// height rises.
ChainViewPtr wait_for_chain(WalletProgram& program, std::string_view what,
                            const std::function<bool(const ChainView&)>& holds) {
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t best = 0;
    auto last_rise = started;
    for (;;) {
        auto view = wi::sync_from_node(program.wallet_interface(), Network::Regtest, std::nullopt);
        const auto now = std::chrono::steady_clock::now();
        if (view && holds(**view)) {
            program.leave_out(now - started);
            return *view;
        }
        if (view && (*view)->height > best) {
            best = (*view)->height;
            last_rise = now;
        }
        if (now - last_rise >= kStall) {
            program.leave_out(now - started);
            program.fail(fmt::format(
                "no new block for {} s and the chain never showed {} (last: {})", kStall.count(),
                what, view ? fmt::format("{} blocks", (*view)->height) : view.error().full_text()));
        }
        std::this_thread::sleep_for(1s);
    }
}

// Waits until an output to `to` that `wanted` takes lies 10 blocks deep: through the interface
// until a block holds it, then on the window's status line, which costs the node nothing; gives
// the chain read after that. `each_frame` sees every frame read meanwhile.
ChainViewPtr wait_for_confirmed(WalletProgram& program, std::string_view what, const WalletKeys& to,
                                const std::function<bool(const FoundOutput&)>& wanted,
                                const std::function<void(const Layout&)>& each_frame = {}) {
    std::uint64_t height = 0;
    wait_for_chain(program, fmt::format("{} in a block", what), [&](const ChainView& view) {
        if (each_frame) each_frame(program.layout());
        for (const FoundOutput& output : outputs_paying(view, to))
            if (wanted(output)) {
                height = output.height;
                return true;
            }
        return false;
    });
    program.wait_for_progress(kStall, fmt::format("{} with 10 confirmations", what),
                              [&](const Layout& shown) {
                                  if (each_frame) each_frame(shown);
                                  return shown_height(shown).value_or(0) + 1;
                              },
                              height + 10);
    return chain_view(program);
}

// Every second until the window's status line shows the height of the chain that `program`'s
// interface gives, and `also` holds for that frame and that chain.
std::pair<Layout, ChainViewPtr> wait_for_same_height(
    WalletProgram& program, std::chrono::seconds bound, std::string_view what,
    const std::function<bool(const Layout&, const ChainView&)>& also = {}) {
    const auto until = program.until(bound);
    for (;;) {
        Layout shown = program.layout();
        if (const auto height = shown_height(shown)) {
            auto view =
                wi::sync_from_node(program.wallet_interface(), Network::Regtest, std::nullopt);
            if (view && *height + 1 == (*view)->height && (!also || also(shown, **view)))
                return {std::move(shown), *view};
        }
        if (std::chrono::steady_clock::now() >= until) {
            program.fail_past_bound(what, &shown);
            program.fail(fmt::format("{} did not show within {} s", what, bound.count()), &shown);
        }
        std::this_thread::sleep_for(1s);
    }
}

// The review's "Total: {} VRL": what the sent row shows, with its minus sign.
std::string review_total(const Layout& shown) {
    const LayoutItem* total = shown.find_text_starting("Total: ");
    if (total == nullptr) return "";
    return "-" + total->value.substr(std::string_view("Total: ").size());
}

// The Send tab filled with `to` and `amount` and reviewed; gives the review.
Layout review_payment(WalletProgram& program, const std::string& to, std::string_view amount) {
    select_tab(program, "Send");
    program.type_into("To address", to);
    program.type_into("Amount (VRL)", amount);
    program.scroll_to("Review payment", "button");
    program.click("Review payment", "button", 120s);
    program.wait_for(120s, "the review", [](const Layout& shown) {
        const LayoutItem* confirm = shown.find("Confirm and send", "button");
        return confirm != nullptr && confirm->enabled;
    });
    program.scroll_to("Confirm and send", "button");
    const Layout review = program.layout();
    program.screenshot("review");
    return review;
}

// ---- The cases

TEST_F(DesktopWindow, CreateMineReceive) {
    WindowCase& run = window_case(150s);
    const std::filesystem::path home = run.make_home("home");
    base_chain(kBaseLength).copy_to(home / ".vorlen" / "regtest");
    WalletProgram& p = run.start({.name = "P", .home = home, .ports = free_port_pair()});
    p.window();
    p.move_to(0, 0);

    const std::filesystem::path file = home / "wallet.json";
    p.type_into("Wallet file", file.string());
    p.wait_for(30s, "the start screen without a wallet", [](const Layout& shown) {
        return shown.has_text("There is no wallet in this file yet.");
    });
    p.screenshot("start");
    p.click("Create a new wallet", "button");
    p.type_into("Password", kPassword);
    p.type_into("Repeat password", kPassword);
    p.screenshot("create");
    p.click("Create wallet", "button");
    static const std::regex word(R"( ?\d{1,2}\. [a-z]+)");
    const Layout words = p.wait_for(60s, "the words screen", [](const Layout& shown) {
        return shown.has_text("Write down your recovery words");
    });
    std::size_t cells = 0;
    for (const LayoutItem& item : words.items())
        if (item.kind == "label" && std::regex_match(item.value, word)) ++cells;
    EXPECT_EQ(cells, 24u) << words.describe();
    p.screenshot("words");
    p.click("I have written the 24 words on paper", "check");
    p.click("Continue", "button");
    p.wait_for(120s, "the wallet window over the base chain",
               [](const Layout& shown) { return own_node_line(shown, kBaseLength - 1, 0); });
    p.screenshot("wallet");
    auto keys = load_wallet_file(file, as_bytes(kPassword));
    ASSERT_TRUE(keys) << keys.error().full_text();

    start_mining(p);
    select_tab(p, "Receive");
    const std::string address = shown_address(p);
    EXPECT_EQ(address, address_text(public_keys_from_secrets(*keys)));
    p.screenshot("receive");
    select_tab(p, "Overview");
    // Its first coinbase unlocks after 60 more blocks.
    p.wait_for_progress(kStall, "coins available to send", [](const Layout& shown) {
        const LayoutItem* line = shown.find_text_starting("Available to send now: ");
        if (line != nullptr && line->value != "Available to send now: " + vrl(0)) return kThere;
        return shown_height(shown).value_or(0);
    }, kThere);
    p.screenshot("available");

    // W41 pays 1 VRL from the coinbase at height 1, through the interface, as a stranger would.
    RegtestNode payer({.name = "W41", .base = &base_chain(kBaseLength)});
    auto payment = payer.transfer({1}, kVrl, *parse_address(address));
    ASSERT_TRUE(payment) << payment.error().full_text();
    auto handed = wi::send_transaction_to_node(p.wallet_interface(), *payment, std::nullopt);
    ASSERT_TRUE(handed) << handed.error().full_text();
    wait_for_confirmed(p, "the payment", *keys,
                       [](const FoundOutput& output) { return output.amount == kVrl; });
    stop_mining(p);
    select_tab(p, "Overview");
    const ShownRow received =
        find_history_row(p, "received, 1 VRL, confirmed", [](const ShownRow& r) {
            return r.kind == "Received" && r.amount == "+1.00000000 VRL" && confirmed(r);
        });
    EXPECT_EQ(received.kind, "Received");
    p.screenshot("received");

    // After the next refresh, at the one height both show, the total is the keys' balance.
    std::string expected, shown_at;
    wait_for_same_height(p, 60s, "the total of the created wallet's keys",
                         [&](const Layout& shown, const ChainView& view) {
                             expected = vrl(balance_of_keys(*keys, view).total);
                             shown_at = shown_total(shown).value_or("");
                             return shown_at == expected;
                         });
    EXPECT_EQ(shown_at, expected);
    p.screenshot("total");
}

TEST_F(DesktopWindow, TwoProgramsPay) {
    WindowCase& run = window_case(200s);
    const std::filesystem::path home_b = run.make_home("b");
    const std::filesystem::path home_a = run.make_home("a");
    const TestWallet w43 = make_test_wallet(43);
    const std::filesystem::path file_b = save_wallet(home_b, "w43.json", w43.keys);
    const std::filesystem::path file_a = save_wallet(home_a, "w41.json", funded_wallet().keys);
    base_chain(kBaseLength).copy_to(home_a / ".vorlen" / "regtest");
    WalletProgram& b = run.start({.name = "B", .home = home_b, .ports = free_port_pair()});
    WalletProgram& a = run.start({.name = "A",
                                  .home = home_a,
                                  .ports = free_port_pair(),
                                  .arguments = {"--peer", b.p2p_address()}});
    a.window();
    b.window();
    a.move_to(0, 0);
    b.move_to(800, 0);

    open_wallet(b, file_b);
    open_wallet(a, file_a);
    b.wait_for_progress(kStall, "B at A's height with its peer", [](const Layout& shown) {
        return own_node_line(shown, kBaseLength - 1, 1) ? kThere : shown_height(shown).value_or(0);
    }, kThere);
    a.wait_for(60s, "A's peer on its status line",
               [](const Layout& shown) { return own_node_line(shown, kBaseLength - 1, 1); });
    a.screenshot("connected");
    b.screenshot("connected");

    // A mistyped address is refused, and nothing leaves.
    select_tab(a, "Send");
    a.type_into("To address", "abc");
    a.type_into("Amount (VRL)", "1.5");
    a.click("Review payment", "button", 120s);
    a.wait_for(30s, "the address refused", [](const Layout& shown) {
        return shown.has_text("This is not a valid Vorlen address.");
    });
    a.screenshot("bad-address");
    EXPECT_EQ(read_text(home_a / ".vorlen" / "regtest" / "unsent-transactions.txt"), "");

    // B's address over the X clipboard.
    select_tab(b, "Receive");
    b.click("Copy address", "button");
    b.wait_for(10s, "\"Copied.\"", [](const Layout& shown) { return shown.has_text("Copied."); });
    const std::string address = shown_address(b);
    ASSERT_EQ(address, address_text(w43.address));
    b.screenshot("copied");
    for (int attempt = 1;; ++attempt) {
        a.click("To address", "field");
        a.key("ctrl+a");
        a.key("ctrl+v");
        if (a.poll_for(10s, [&](const Layout& shown) {
                const LayoutItem* field = shown.find("To address", "field");
                return field != nullptr && field->value == address;
            }))
            break;
        if (attempt == 3) a.fail("the pasted address never showed in \"To address\"");
    }
    a.scroll_to("Review payment", "button");
    a.click("Review payment", "button", 60s);
    a.wait_for(120s, "the review", [](const Layout& shown) {
        const LayoutItem* confirm = shown.find("Confirm and send", "button");
        return confirm != nullptr && confirm->enabled;
    });
    a.scroll_to("Confirm and send", "button");
    const Layout review = a.layout();
    const std::string sent_amount = review_total(review);
    ASSERT_FALSE(sent_amount.empty()) << review.describe();
    a.screenshot("review");
    a.click("Confirm and send", "button");
    a.wait_for(60s, "the payment sent", [](const Layout& shown) {
        return shown.find_text_starting("Sent 1.50000000 VRL.") ||
               shown.find_text_starting("The payment of 1.50000000 VRL is made");
    });
    a.screenshot("sent");

    start_mining(a);
    const ChainViewPtr paid = wait_for_confirmed(b, "the payment", w43.keys,
                                                 [](const FoundOutput&) { return true; });
    stop_mining(a);
    const std::vector<FoundOutput> to_w43 = outputs_paying(*paid, w43.keys);
    ASSERT_EQ(to_w43.size(), 1u);
    EXPECT_EQ(to_w43[0].amount, 3 * kVrl / 2);
    EXPECT_EQ(spends_after_base(*paid, funded_wallet().keys), 1u);

    select_tab(a, "Overview");
    find_history_row(a, "sent, 1.5 VRL plus the fee, confirmed", [&](const ShownRow& row) {
        return row.kind == "Sent (with fee)" && row.amount == sent_amount && confirmed(row);
    });
    a.screenshot("sent-row");
    select_tab(b, "Overview");
    find_history_row(b, "received, 1.5 VRL, confirmed", [](const ShownRow& row) {
        return row.kind == "Received" && row.amount == "+1.50000000 VRL" && confirmed(row);
    });
    b.screenshot("received-row");
}

TEST_F(DesktopWindow, SecondCopyFollows) {
    WindowCase& run = window_case(90s);
    const std::filesystem::path home = run.make_home("home");
    const std::filesystem::path file = save_wallet(home, "w41.json", funded_wallet().keys);
    base_chain(kBaseLength).copy_to(home / ".vorlen" / "regtest");
    // P2 starts beside P1 and waits on its start screen, which touches no chain.
    const std::string ports = free_port_pair();
    WalletProgram& p1 = run.start({.name = "P1", .home = home, .ports = ports});
    WalletProgram& p2 = run.start({.name = "P2", .home = home, .ports = ports});
    p1.window();
    p2.window();
    p1.move_to(0, 0);
    p2.move_to(800, 0);
    open_wallet(p1, file);
    const Layout first = p1.wait_for(120s, "P1 over its own node", [](const Layout& shown) {
        return own_node_line(shown, kBaseLength - 1, 0) && shown_balances(shown);
    });

    open_wallet(p2, file);
    p2.wait_for(60s, "P2 following P1 with P1's balance", [&](const Layout& shown) {
        return follower_line(shown, kBaseLength - 1) &&
               shown_balances(shown) == shown_balances(first);
    });
    p1.screenshot("own-node");
    p2.screenshot("follower");

    start_mining(p1);
    p1.wait_for_progress(kStall, "three blocks mined",
                         [](const Layout& shown) { return shown_height(shown).value_or(0); },
                         kBaseLength - 1 + 3);
    stop_mining(p1);
    select_tab(p1, "Overview");
    const auto [mined, view] = wait_for_same_height(
        p1, 60s, "P1 at its node's height",
        [](const Layout& shown, auto&) { return shown_balances(shown).has_value(); });
    const std::uint64_t height = view->height - 1;
    const auto balances = shown_balances(mined);
    EXPECT_TRUE(own_node_line(mined, height, 0)) << mined.describe();
    p1.screenshot("mined");
    p2.wait_for(25s, "P2 at P1's new height and balances", [&](const Layout& shown) {
        return follower_line(shown, height) && shown_balances(shown) == balances;
    });
    p2.screenshot("followed");
    EXPECT_TRUE(own_node_line(p1.layout(), height, 0)) << p1.layout().describe();
}

// The first copy holds the folder, but a program that only answers like this computer's node
// took the wallet port first: the second copy says that another program holds the folder, keeps
// trying, and never asks that program anything.
TEST_F(DesktopWindow, SecondCopyWaitsWhileASquatterHoldsTheWalletPort) {
    WindowCase& run = window_case(90s);
    const std::filesystem::path home = run.make_home("home");
    const std::filesystem::path file = save_wallet(home, "w41.json", funded_wallet().keys);
    base_chain(kBaseLength).copy_to(home / ".vorlen" / "regtest");
    LoopbackServer squatter([](TcpStream& stream, std::size_t) {
        const std::string info = R"({"info":{"height":1,"tip":"00","difficulty":1,"peers":1,)"
                                 R"("pending":0,"generated":0,"hashes":0,"public":false}})"
                                 "\n";
        std::uint8_t byte = 0;
        while (stream.read_some(std::span(&byte, 1)).value_or(0) != 0)
            if (byte == '\n' && !stream.write_all(as_bytes(info))) return;
    });
    ASSERT_TRUE(squatter.ok()) << squatter.error();
    const std::string ports = fmt::format("{},{}", free_loopback_ports(1)[0], squatter.port());
    WalletProgram& p1 = run.start({.name = "P1", .home = home, .ports = ports});
    WalletProgram& p2 = run.start({.name = "P2", .home = home, .ports = ports});
    p1.window();
    p2.window();
    p1.move_to(0, 0);
    p2.move_to(800, 0);
    open_wallet(p1, file);
    p1.wait_for(120s, "P1 over its own node",
                [](const Layout& shown) { return own_node_line(shown, kBaseLength - 1, 0); });
    open_wallet(p2, file);
    p2.wait_for(60s, "P2 saying that another program holds the folder", [](const Layout& shown) {
        for (const LayoutItem& item : shown.items())
            if (item.kind == "label" &&
                item.value.starts_with("Another program holds this wallet's chain folder ("))
                return true;
        return false;
    });
    p1.screenshot("own-node");
    p2.screenshot("waiting");
    EXPECT_EQ(shown_height(p2.layout()), std::nullopt) << p2.layout().describe();
    EXPECT_EQ(squatter.accepted(), 0u);
}

TEST_F(DesktopWindow, KilledWhileSending) {
    WindowCase& run = window_case(150s);
    const std::filesystem::path home = run.make_home("home");
    const std::filesystem::path file = save_wallet(home, "w41.json", funded_wallet().keys);
    base_chain(kBaseLength).copy_to(home / ".vorlen" / "regtest");
    const std::filesystem::path unsent = home / ".vorlen" / "regtest" / "unsent-transactions.txt";
    // While this file exists, the send thread stops as soon as the node took the payment.
    const std::filesystem::path hold = home / "hold-send";
    const std::string w42 = address_text(funded_payee().address);
    WalletProgram& p = run.start({.name = "P",
                                  .home = home,
                                  .ports = free_port_pair(),
                                  .environment = {{"VORLEN_TEST_HOLD_SEND", hold.string()}}});
    p.window();
    p.move_to(0, 0);
    open_wallet(p, file);
    p.wait_for(120s, "the base chain",
               [](const Layout& shown) { return own_node_line(shown, kBaseLength - 1, 0); });

    // 1.5 VRL, killed right after the node took the payment, before anything else happened.
    const std::string sent_amount = review_total(review_payment(p, w42, "1.5"));
    ASSERT_TRUE(write_file_atomically(hold, ByteSpan{}));
    p.click("Confirm and send", "button");
    p.wait_for(60s, "the node holding the payment in its unsent list", [&](const Layout& shown) {
        return read_text(unsent).find('\n') != std::string::npos && shown.has_text("Sending...");
    });
    p.screenshot("handed");
    p.kill9();
    std::filesystem::remove(hold);

    const auto reopen = [&](std::string_view step) {
        p.restart();
        p.window();
        p.move_to(0, 0);
        open_wallet(p, file);
        const Layout opened = p.wait_for(120s, "the reopened wallet", [](const Layout& shown) {
            return shown_height(shown).has_value() && shown_total(shown).has_value();
        });
        for (const char* damage :
             {"When this app opened the chain", "damaged", "unavailable", "could not"})
            EXPECT_FALSE(opened.has_text(damage)) << damage << "\n" << opened.describe();
        p.screenshot(step);
    };
    reopen("reopened");
    p.wait_for(60s, "one sending row",
               [&](const Layout& shown) { return count_rows(shown, "Sending", sent_amount) == 1; });
    p.screenshot("sending-row");
    // Exactly one before the payment is mined: no second record came with the open.
    EXPECT_EQ(count_rows(history_top(p), "Sending", sent_amount), 1u);
    EXPECT_EQ(count_rows(history_top(p), "Sent (with fee)", sent_amount), 0u);

    start_mining(p);
    select_tab(p, "Overview");
    bool never_two = true;
    const ChainViewPtr paid = wait_for_confirmed(
        p, "the payment", funded_payee().keys,
        [](const FoundOutput& output) { return output.amount == 3 * kVrl / 2; },
        [&](const Layout& shown) {
            if (count_rows(shown, "Sending", sent_amount) +
                    count_rows(shown, "Sent (with fee)", sent_amount) >
                1)
                never_two = false;
        });
    EXPECT_TRUE(never_two);
    stop_mining(p);
    select_tab(p, "Overview");
    find_history_row(p, "sent, 1.5 VRL plus the fee, confirmed", [&](const ShownRow& row) {
        return row.kind == "Sent (with fee)" && row.amount == sent_amount && confirmed(row);
    });
    p.screenshot("sent-row");
    EXPECT_EQ(count_rows(history_top(p), "Sending", sent_amount), 0u);
    const std::vector<FoundOutput> to_w42 = outputs_paying(*paid, funded_payee().keys);
    EXPECT_EQ(to_w42.size(), 1u);
    EXPECT_EQ(outputs_of(to_w42, 3 * kVrl / 2), 1u);
    EXPECT_EQ(spends_after_base(*paid, funded_wallet().keys), 1u);

    // 0.5 VRL, killed within 100 ms of "Confirm and send".
    const std::string second_amount = review_total(review_payment(p, w42, "0.5"));
    ASSERT_FALSE(second_amount.empty());
    p.click("Confirm and send", "button");
    p.kill9();
    reopen("reopened-again");
    const std::uint64_t before = chain_view(p)->height;
    start_mining(p);
    p.wait_for_progress(kStall, "10 more blocks",
                        [&](const Layout& shown) { return shown_height(shown).value_or(0) + 1; },
                        before + 10);
    stop_mining(p);
    select_tab(p, "Overview");
    const ChainViewPtr after =
        wait_for_same_height(p, 60s, "the wallet at its node's height").second;
    const std::size_t outputs = outputs_of(outputs_paying(*after, funded_payee().keys), kVrl / 2);
    const std::size_t spends = spends_after_base(*after, funded_wallet().keys);
    if (outputs == 0) {
        // No trace: no row, no output, no further spend.
        EXPECT_EQ(spends, 1u);
        const Layout shown = history_top(p);
        EXPECT_EQ(count_rows(shown, "Sending", second_amount), 0u) << shown.describe();
        EXPECT_EQ(count_rows(shown, "Sent (with fee)", second_amount), 0u) << shown.describe();
    } else {
        // Exactly one of each.
        EXPECT_EQ(outputs, 1u);
        EXPECT_EQ(spends, 2u);
        find_history_row(p, "sent, 0.5 VRL plus the fee, confirmed", [&](const ShownRow& row) {
            return row.kind == "Sent (with fee)" && row.amount == second_amount && confirmed(row);
        });
        EXPECT_EQ(count_rows(history_top(p), "Sending", second_amount), 0u);
    }
    p.screenshot(outputs == 0 ? "no-trace" : "one-trace");
}


// ---- A swap between two programs over the fake TON API

[[maybe_unused]] auto* const fake_ton_roots =
    ::testing::AddGlobalTestEnvironment(new FakeTonApiRoots);

std::uint64_t system_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The network's time kept at this computer's while it lives.
class FakeTonClock {
  public:
    explicit FakeTonClock(FakeTonApi& fake)
        : thread_([&fake](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  (void)fake.move_time(system_seconds());
                  std::mutex mutex;
                  std::condition_variable_any woken;
                  std::unique_lock lock(mutex);
                  woken.wait_for(lock, stop, 5s, [] { return false; });
              }
          }) {}

  private:
    std::jthread thread_;
};

// A program of the case whose TON side is the fake: "--proxy" its relay, "--ton-api" its
// JSON-RPC URL, its CA trusted and its REST API in place of the public one.
ProgramSetup over_fake_ton(WindowCase& run, const FakeTonApi& fake, std::string name,
                           const std::filesystem::path& home, std::string ports) {
    const std::filesystem::path ca = run.folder() / "fake-ton-ca.pem";
    if (!std::filesystem::exists(ca) &&
        !write_file_atomically(ca, as_bytes(fake_ton_api_ca().cert_pem())))
        throw HarnessFailure("cannot write the fake's CA");
    return ProgramSetup{.name = std::move(name),
                        .home = home,
                        .ports = std::move(ports),
                        .arguments = {"--proxy", fake.proxy().to_string(), "--ton-api",
                                      fake.rpc_url()},
                        .environment = {{"VORLEN_TEST_TLS_ROOT", ca.string()},
                                        {"VORLEN_TEST_TON_REST_URL", fake.rest_base_url()}}};
}

// Whether `needle` stands in any file under `folder`.
std::optional<std::filesystem::path> file_holding(const std::filesystem::path& folder,
                                                  std::string_view needle) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file()) continue;
        const std::string text = read_text(entry.path());
        if (text.find(needle) != std::string::npos) return entry.path();
    }
    return std::nullopt;
}

// The text of the first label that begins with `prefix`, once one shows.
std::string label_starting(WalletProgram& program, std::string_view prefix,
                           std::chrono::seconds bound) {
    const Layout shown = program.wait_for(bound, fmt::format("a text \"{}…\"", prefix),
                                          [&](const Layout& l) {
                                              return l.find_text_starting(prefix) != nullptr;
                                          });
    return shown.find_text_starting(prefix)->value;
}

// The field shows `text` after Ctrl+A and Ctrl+V over the X clipboard, tried up to three times.
void paste_into(WalletProgram& program, std::string_view label, std::string_view text) {
    for (int attempt = 1;; ++attempt) {
        program.scroll_to(label, "field");
        program.click(label, "field");
        program.key("ctrl+a");
        program.key("ctrl+v");
        if (program.poll_for(10s, [&](const Layout& shown) {
                const LayoutItem* field = shown.find(label, "field");
                return field != nullptr && field->value == text;
            }))
            return;
        if (attempt == 3) program.fail(fmt::format("the paste never showed in \"{}\"", label));
    }
}

void click_in_view(WalletProgram& program, std::string_view label, std::string_view kind,
                   std::chrono::seconds bound = 60s) {
    program.wait_for_item(label, kind, bound);
    program.scroll_to(label, kind);
    program.click(label, kind, bound);
}

TEST_F(DesktopWindow, SwapBetweenTwoPrograms) {
    VORLEN_REQUIRE_NODE_TOOLS();
    FakeTonApi& fake = FakeTonApi::get();
    ASSERT_TRUE(fake.ready()) << fake.failure();
    ASSERT_TRUE(fake_ton_start_case(fake));
    ASSERT_TRUE(fake.move_time(system_seconds()));
    const std::size_t relay_before = fake.relay().relay_requests().size();
    const FakeTonClock clock(fake);

    WindowCase& run = window_case(300s);
    const std::filesystem::path home = run.make_home("home");
    const TestWallet w43 = make_test_wallet(43);
    const std::filesystem::path file_buyer = save_wallet(home, "w43.json", w43.keys);
    const std::filesystem::path file_seller = save_wallet(home, "w41.json", funded_wallet().keys);
    base_chain(kBaseLength).copy_to(home / ".vorlen" / "regtest");
    const ton::TonKeys buyer_ton = *ton::ton_keys_for(w43.keys, true);
    const ton::TonKeys seller_ton = *ton::ton_keys_for(funded_wallet().keys, true);
    ASSERT_TRUE(fake_ton_fund(fake, buyer_ton.wallet_address(), "10000000000"));
    ASSERT_TRUE(fake_ton_fund(fake, seller_ton.wallet_address(), "2000000000"));
    ASSERT_TRUE(fake.control(R"({"op":"jetton","master":")" +
                             ton::usdt_master_address(true).to_raw() + R"(","mints":[]})"));
    const std::string ports = free_port_pair();
    WalletProgram& p1 = run.start(over_fake_ton(run, fake, "P1", home, ports));
    WalletProgram& p2 = run.start(over_fake_ton(run, fake, "P2", home, ports));
    p1.window();
    p2.window();
    p1.move_to(0, 0);
    p2.move_to(800, 0);
    open_wallet(p1, file_buyer);
    p1.wait_for(120s, "P1's own node", [](const Layout& shown) {
        return own_node_line(shown, kBaseLength - 1, 0);
    });
    open_wallet(p2, file_seller);
    p2.wait_for(120s, "P2 following P1", [](const Layout& shown) {
        const LayoutItem* line = status_line(shown);
        return line != nullptr &&
               line->value.starts_with(fmt::format(
                   "Block {} - using the node already running on this computer", kBaseLength - 1));
    });

    // Both TON wallets with their balances.
    for (auto [program, gram] : {std::pair{&p1, "10"}, std::pair{&p2, "2"}}) {
        select_tab(*program, "GRAM / USDT");
        program->wait_for(180s, fmt::format("{} GRAM", gram), [&](const Layout& shown) {
            const LayoutItem* label = shown.find(gram, "label");
            return label != nullptr && shown.find("0", "label") != nullptr;
        });
        program->screenshot("ton-balances");
    }

    // P1 offers 1 GRAM for 1 VRL.
    select_tab(p1, "Swap");
    click_in_view(p1, "to coin", "combo");
    p1.click("VRL", "selectable");
    p1.wait_for(30s, "GRAM in the From row", [](const Layout& shown) {
        const LayoutItem* from = shown.find("from coin", "combo");
        return from != nullptr && from->value == "GRAM";
    });
    p1.type_into("GRAM amount", "1");
    p1.type_into("VRL amount", "1");
    click_in_view(p1, "Make offer", "button", 180s);
    const std::string offer = label_starting(p1, "vorlen-swap-1:", 30s);
    click_in_view(p1, "Copy", "button");
    p1.screenshot("offer");

    // A damaged copy is refused and keeps nothing.
    select_tab(p2, "Swap");
    std::string damaged = offer;
    const std::size_t body = std::string_view("vorlen-swap-1:").size() + 5;
    damaged[body] = '!';
    p2.scroll_to("paste", "field");
    p2.type_into("paste", damaged);
    click_in_view(p2, "Accept", "button");
    p2.wait_for(30s, "the damaged offer refused", [](const Layout& shown) {
        return shown.has_text("the swap message is damaged: not base64");
    });
    p2.screenshot("damaged");
    EXPECT_FALSE(std::filesystem::exists(swap::swap_store_path(file_seller)));

    // The real offer, over the clipboard: reviewed, confirmed, and its answer copied.
    paste_into(p2, "paste", offer);
    click_in_view(p2, "Accept", "button");
    p2.wait_for_item("Confirm and start the swap", "button");
    p2.scroll_to("Confirm and start the swap", "button");
    p2.screenshot("review");
    p2.click("Confirm and start the swap", "button");
    const std::string answer = label_starting(p2, "vorlen-swap-1:", 30s);
    ASSERT_NE(answer, offer);
    click_in_view(p2, "Copy", "button");
    paste_into(p1, "paste", answer);
    click_in_view(p1, "Accept", "button");
    p1.wait_for(30s, "the swap agreed", [](const Layout& shown) {
        const LayoutItem* agreed = shown.find_text_starting("Swap ");
        return agreed != nullptr && agreed->value.ends_with(" agreed. It runs on its own from now on.");
    });
    p1.screenshot("agreed");

    start_mining(p1);
    select_tab(p1, "Swap");
    std::set<std::string> seen_p1, seen_p2;
    const auto states = [](const Layout& shown, std::set<std::string>& seen) {
        for (const LayoutItem& item : shown.items())
            if (item.kind == "label" && (item.value.starts_with("Waiting") ||
                                         item.value.ends_with("locked.") ||
                                         item.value.starts_with("Locking") ||
                                         item.value.starts_with("Claiming") ||
                                         item.value.starts_with("Putting") ||
                                         item.value.starts_with("Telling") ||
                                         item.value.starts_with("Moving") ||
                                         item.value.starts_with("VRL locked")))
                seen.insert(item.value);
    };
    // The swap moves on with P1's blocks: P2's status line shows them coming.
    p2.wait_for_progress(kStall, "P2's swap done", [&](const Layout& shown) {
        states(shown, seen_p2);
        states(p1.layout(), seen_p1);
        return shown.has_text("Done: swapped.") ? kThere : shown_height(shown).value_or(0);
    }, kThere);
    p1.wait_for_progress(kStall, "P1's swap done", [&](const Layout& shown) {
        states(shown, seen_p1);
        return shown.has_text("Done: swapped.") ? kThere : shown_height(shown).value_or(0);
    }, kThere);
    for (WalletProgram* program : {&p1, &p2}) {
        program->scroll_to("Done: swapped.", "label");
        program->screenshot("done");
    }
    EXPECT_GE(seen_p1.size(), 2u) << fmt::format("{}", fmt::join(seen_p1, " | "));
    EXPECT_GE(seen_p2.size(), 2u) << fmt::format("{}", fmt::join(seen_p2, " | "));
    stop_mining(p1);

    // The VRL reached W43 by the sweep of the shared address; the GRAM reached W41's TON wallet.
    auto buyer_swaps = swap::swap_store_load(swap::swap_store_path(file_buyer),
                                             swap::swap_store_key(w43.keys).span());
    ASSERT_TRUE(buyer_swaps) << buyer_swaps.error().full_text();
    ASSERT_EQ(buyer_swaps->size(), 1u);
    const swap::Swap& bought = buyer_swaps->front();
    // The shared address's own keys, from the buyer's halves and the seller's revealed one.
    auto own = bought.my_key_halves();
    auto their = bought.their_keys();
    ASSERT_TRUE(own && their && bought.revealed);
    auto revealed = swap::parse_key_half(bought.revealed->view());
    ASSERT_TRUE(revealed) << revealed.error().full_text();
    auto full = swap::shared_spend_keys(*own, *their, *revealed);
    ASSERT_TRUE(full) << full.error().full_text();
    WalletKeys shared_address;
    shared_address.spend = full->spend;
    shared_address.view = full->view;
    const ChainViewPtr view = chain_view(p1);
    const std::vector<OwnedOutput> locked = owned_outputs(shared_address, *view);
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_EQ(locked[0].amount, kVrl);
    EXPECT_TRUE(locked[0].spent);
    const std::vector<FoundOutput> to_w43 = outputs_paying(*view, w43.keys);
    ASSERT_EQ(to_w43.size(), 1u);
    // W43's one output comes from the transaction that spends the shared address's.
    const CompactTx* sweep = nullptr;
    for (const CompactBlock& block : view->blocks)
        for (const CompactTx& tx : block.txs)
            for (const CompactOutput& output : tx.outputs)
                if (output.key == to_w43[0].key) sweep = &tx;
    ASSERT_NE(sweep, nullptr);
    EXPECT_EQ(sweep->key_images, std::vector<Bytes32>{locked[0].key_image.encode()});
    EXPECT_EQ(to_w43[0].amount + sweep->fee, kVrl);
    auto account = fake.control(R"({"op":"account","address":")" +
                                seller_ton.wallet_address().to_raw() + "\"}");
    ASSERT_TRUE(account) << account.error().full_text();
    const ton::Coins seller_gram =
        ton::parse_u128_decimal(account->find("balance")->as_string()).value_or(0);
    EXPECT_GT(seller_gram, ton::Coins{2'900'000'000});
    EXPECT_LT(seller_gram, ton::Coins{3'100'000'000});

    // No file of the case holds a key half, in hex or as its bytes.
    auto seller_swaps = swap::swap_store_load(swap::swap_store_path(file_seller),
                                              swap::swap_store_key(funded_wallet().keys).span());
    ASSERT_TRUE(seller_swaps) << seller_swaps.error().full_text();
    ASSERT_EQ(seller_swaps->size(), 1u);
    run.end_programs();
    for (const swap::Swap* side : std::initializer_list<const swap::Swap*>{&bought, &seller_swaps->front()}) {
        for (const WipedString* half : {&side->spend, &side->view}) {
            const std::string hex(half->view());
            auto raw = hex_decode(hex);
            ASSERT_TRUE(raw);
            const std::string bytes(raw->begin(), raw->end());
            const char* role = side->role == swap::Role::Seller ? "the seller's" : "the buyer's";
            EXPECT_EQ(file_holding(run.folder(), hex), std::nullopt) << role << " half in hex";
            EXPECT_EQ(file_holding(run.folder(), bytes), std::nullopt) << role << " half";
        }
    }

    // Each client went to TON under its own name, so each had circuits of its own.
    const auto requests = fake.relay().relay_requests();
    ASSERT_GT(requests.size(), relay_before);
    for (std::size_t i = relay_before; i < requests.size(); ++i) {
        const std::string login = requests[i].login.value_or("");
        EXPECT_TRUE(login == "vorlen-ton" || login == "vorlen-tonweb") << i << ": " << login;
    }
    (void)fake.control(R"({"op":"reset"})");
}

// ---- GRAM payments of one TON wallet made one over another

// What the fake holds of the requests it was told to hold.
std::uint64_t fake_held(const FakeTonApi& fake) {
    auto log = fake.log();
    const JsonValue* held = log ? log->find("held") : nullptr;
    return held != nullptr ? held->as_u64() : 0;
}

ton::Coins fake_balance(const FakeTonApi& fake, const ton::TonAddress& address) {
    auto account = fake.control(R"({"op":"account","address":")" + address.to_raw() + "\"}");
    if (!account) throw HarnessFailure(account.error().full_text());
    return ton::parse_u128_decimal(account->find("balance")->as_string()).value_or(0);
}

// A GRAM payment on the GRAM / USDT tab, once the balance shows `balance`: reviewed, then
// confirmed.
void send_gram(WalletProgram& program, const ton::TonAddress& to, std::string_view amount,
               std::string_view balance) {
    select_tab(program, "GRAM / USDT");
    program.wait_for(180s, fmt::format("{} GRAM read", balance), [&](const Layout& shown) {
        return shown.find(balance, "label") != nullptr && shown.find("Refresh", "button");
    });
    const Layout shown = program.wait_for(30s, "the Send switch", [](const Layout& l) {
        return l.find_last("Send", "selectable") != l.find("Send", "selectable");
    });
    program.click_item(*shown.find_last("Send", "selectable"));
    program.type_into("To address", to.to_friendly(false, true));
    program.type_into("Amount (GRAM)", amount);
    program.click("Review payment", "button");
    program.wait_for(30s, "the review",
                     [](const Layout& l) { return l.has_text("Check the payment"); });
    program.click("Confirm and send", "button");
}

// What became of the payment, as the tab says it once it is settled.
std::string settled_payment(WalletProgram& program, std::chrono::seconds bound) {
    static constexpr std::string_view kEnds[] = {"Sent ", "Not sent", "Nothing was sent",
                                                "The payment expired", "The TON network moved"};
    const Layout shown = program.wait_for(bound, "the payment settled", [](const Layout& l) {
        for (std::string_view start : kEnds)
            if (l.find_text_starting(start) != nullptr) return true;
        return false;
    });
    for (std::string_view start : kEnds)
        if (const LayoutItem* item = shown.find_text_starting(start)) return item->value;
    return {};
}

constexpr std::string_view kEarlierMessage = "An earlier message from this TON wallet";
constexpr std::string_view kHoldTwoMessages =
    R"({"op":"fault","surface":"rpc","name":"sendBoc","n":2,"kind":"hold"})";

// A wallet with 3 GRAM on the fake, saved in a HOME of the case, and the two payees W46 and W47
// with what they held before.
struct GramPayments {
    GramPayments(FakeTonApi& fake, WindowCase& run, std::uint8_t payer_seed)
        : home(run.make_home("home")),
          file(save_wallet(home, fmt::format("w{}.json", payer_seed),
                           make_test_wallet(payer_seed).keys)),
          w46(ton::ton_keys_for(make_test_wallet(46).keys, true)->wallet_address()),
          w47(ton::ton_keys_for(make_test_wallet(47).keys, true)->wallet_address()) {
        if (!fake_ton_start_case(fake) || !fake.move_time(system_seconds()))
            throw HarnessFailure("the fake TON API did not start the case");
        clock.emplace(fake);
        const ton::TonAddress own =
            ton::ton_keys_for(make_test_wallet(payer_seed).keys, true)->wallet_address();
        // The USDT master too, so that the balances read.
        if (!fake_ton_fund(fake, own, "3000000000") ||
            !fake.control(R"({"op":"jetton","master":")" +
                          ton::usdt_master_address(true).to_raw() + R"(","mints":[]})"))
            throw HarnessFailure("the fake TON API did not fund the payer");
        w46_before = fake_balance(fake, w46);
        w47_before = fake_balance(fake, w47);
    }

    std::optional<FakeTonClock> clock;
    std::filesystem::path home;
    std::filesystem::path file;
    ton::TonAddress w46;
    ton::TonAddress w47;
    ton::Coins w46_before = 0;
    ton::Coins w47_before = 0;
};

// The probe of a GRAM payment held on its way when the program is killed: the next run's payment
// must neither sign over it nor take its taking for its own.
TEST_F(DesktopWindow, APaymentHeldOnItsWayIsWaitedForAfterAKill) {
    VORLEN_REQUIRE_NODE_TOOLS();
    FakeTonApi& fake = FakeTonApi::get();
    ASSERT_TRUE(fake.ready()) << fake.failure();
    WindowCase& run = window_case(300s);
    std::optional<GramPayments> payments;
    ASSERT_NO_THROW(payments.emplace(fake, run, 48));
    const GramPayments& c = *payments;

    WalletProgram& p = run.start(over_fake_ton(run, fake, "A", c.home, free_port_pair()));
    p.window();
    open_wallet(p, c.file);
    ASSERT_TRUE(fake.control(kHoldTwoMessages));
    send_gram(p, c.w46, "0.1", "3");
    p.wait_for(120s, "the first message held", [&](const Layout&) { return fake_held(fake) >= 1; });
    p.screenshot("first-held");
    p.kill9();

    p.restart();
    p.window();
    open_wallet(p, c.file);
    send_gram(p, c.w47, "0.2", "3");
    p.wait_for(120s, "the second payment waiting for the first, or held too", [&](const Layout& l) {
        return l.find_text_starting(kEarlierMessage) != nullptr || fake_held(fake) >= 2;
    });
    p.screenshot("second-waits");
    // The held message arrives, and only then anything the second payment sent.
    ASSERT_TRUE(fake.control(R"({"op":"release","n":2})"));
    ASSERT_TRUE(fake.control(R"({"op":"reset"})"));
    const std::string outcome = settled_payment(p, 180s);
    p.screenshot("settled");
    EXPECT_TRUE(fake_balance(fake, c.w46) == c.w46_before + 100'000'000);
    // Said sent only when it was, and it was: the second payment followed the first.
    EXPECT_TRUE(outcome.starts_with("Sent 0.2 GRAM to ")) << outcome;
    EXPECT_TRUE(fake_balance(fake, c.w47) == c.w47_before + 200'000'000) << outcome;
}

// Two copies of the program with one wallet pay at nearly the same moment: the second signs only
// once the first's message was taken, and each says sent only what was.
TEST_F(DesktopWindow, TwoCopiesOfOneWalletPayOneAfterTheOther) {
    VORLEN_REQUIRE_NODE_TOOLS();
    FakeTonApi& fake = FakeTonApi::get();
    ASSERT_TRUE(fake.ready()) << fake.failure();
    WindowCase& run = window_case(300s);
    std::optional<GramPayments> payments;
    ASSERT_NO_THROW(payments.emplace(fake, run, 49));
    const GramPayments& c = *payments;

    const std::string ports = free_port_pair();
    WalletProgram& p1 = run.start(over_fake_ton(run, fake, "P1", c.home, ports));
    WalletProgram& p2 = run.start(over_fake_ton(run, fake, "P2", c.home, ports));
    p1.window();
    p2.window();
    p1.move_to(0, 0);
    p2.move_to(800, 0);
    open_wallet(p1, c.file);
    open_wallet(p2, c.file);
    ASSERT_TRUE(fake.control(kHoldTwoMessages));
    send_gram(p1, c.w46, "0.1", "3");
    p1.wait_for(120s, "P1's message held", [&](const Layout&) { return fake_held(fake) >= 1; });
    send_gram(p2, c.w47, "0.2", "3");
    p2.wait_for(120s, "P2's payment waiting for P1's, or held too", [&](const Layout& l) {
        return l.find_text_starting(kEarlierMessage) != nullptr || fake_held(fake) >= 2;
    });
    p2.screenshot("waits");
    ASSERT_TRUE(fake.control(R"({"op":"release","n":2})"));
    ASSERT_TRUE(fake.control(R"({"op":"reset"})"));
    const std::string first = settled_payment(p1, 180s);
    const std::string second = settled_payment(p2, 180s);
    p1.screenshot("settled");
    p2.screenshot("settled");
    EXPECT_TRUE(first.starts_with("Sent 0.1 GRAM to ")) << first;
    EXPECT_TRUE(fake_balance(fake, c.w46) == c.w46_before + 100'000'000) << first;
    EXPECT_TRUE(second.starts_with("Sent 0.2 GRAM to ")) << second;
    EXPECT_TRUE(fake_balance(fake, c.w47) == c.w47_before + 200'000'000) << second;
}

// The sendBoc requests the fake got since the log held `before` requests.
std::size_t sent_messages_since(const FakeTonApi& fake, std::size_t before) {
    auto log = fake.log();
    if (!log) throw HarnessFailure(log.error().full_text());
    std::size_t count = 0;
    const auto requests = log->find("requests")->items();
    for (std::size_t i = before; i < requests.size(); ++i)
        if (requests[i].find("name")->as_string() == "sendBoc") ++count;
    return count;
}

// The probe of a taker killed before it copied its answer: nothing may be paid for an answer that
// never reached the other side, and the answer must still be there to copy from its row.
TEST_F(DesktopWindow, ATakerKilledBeforeCopyingItsAnswerCopiesItFromItsRow) {
    VORLEN_REQUIRE_NODE_TOOLS();
    FakeTonApi& fake = FakeTonApi::get();
    ASSERT_TRUE(fake.ready()) << fake.failure();
    ASSERT_TRUE(fake_ton_start_case(fake));
    ASSERT_TRUE(fake.move_time(system_seconds()));
    const FakeTonClock clock(fake);
    WindowCase& run = window_case(300s);
    const std::filesystem::path home = run.make_home("home");
    const TestWallet w43 = make_test_wallet(43);
    const std::filesystem::path file_seller = save_wallet(home, "w41.json", funded_wallet().keys);
    const std::filesystem::path file_buyer = save_wallet(home, "w43.json", w43.keys);
    base_chain(kBaseLength).copy_to(home / ".vorlen" / "regtest");
    ASSERT_TRUE(fake_ton_fund(fake, ton::ton_keys_for(w43.keys, true)->wallet_address(),
                              "10000000000"));
    ASSERT_TRUE(fake_ton_fund(fake, ton::ton_keys_for(funded_wallet().keys, true)->wallet_address(),
                              "2000000000"));
    ASSERT_TRUE(fake.control(R"({"op":"jetton","master":")" +
                             ton::usdt_master_address(true).to_raw() + R"(","mints":[]})"));
    const std::size_t log_before = fake.log_size();
    const std::string ports = free_port_pair();
    WalletProgram& p1 = run.start(over_fake_ton(run, fake, "P1", home, ports));
    WalletProgram& p2 = run.start(over_fake_ton(run, fake, "P2", home, ports));
    p1.window();
    p2.window();
    p1.move_to(0, 0);
    p2.move_to(800, 0);
    open_wallet(p1, file_seller);
    p1.wait_for(120s, "P1's own node", [](const Layout& shown) {
        return own_node_line(shown, kBaseLength - 1, 0);
    });
    open_wallet(p2, file_buyer);

    // P1 offers to sell 1 VRL for 1 GRAM; P2 takes the offer, and is killed before it copies
    // its answer.
    select_tab(p1, "Swap");
    p1.type_into("VRL amount", "1");
    p1.type_into("GRAM amount", "1");
    click_in_view(p1, "Make offer", "button", 180s);
    const std::string offer = label_starting(p1, "vorlen-swap-1:", 30s);
    click_in_view(p1, "Copy", "button");
    select_tab(p2, "Swap");
    // The TON wallet worked out and read: an offer can be answered.
    p2.wait_for(180s, "P2's GRAM", [](const Layout& shown) {
        return shown.has_text("Balance: 10 GRAM");
    });
    paste_into(p2, "paste", offer);
    click_in_view(p2, "Accept", "button");
    p2.wait_for_item("Confirm and start the swap", "button");
    p2.scroll_to("Confirm and start the swap", "button");
    p2.click("Confirm and start the swap", "button");
    const std::string answer = label_starting(p2, "vorlen-swap-1:", 30s);
    // Its worker at work: paying, or waiting for the answer to go out.
    p2.wait_for(120s, "P2's worker", [&](const Layout& shown) {
        return shown.find_text_starting("waiting for the answer to be copied") != nullptr ||
               sent_messages_since(fake, log_before) > 0;
    });
    p2.scroll_to("Details", "button");
    p2.screenshot("not-copied");
    EXPECT_EQ(sent_messages_since(fake, log_before), 0u) << "paid before the answer was copied";
    p2.kill9();

    p2.restart();
    p2.window();
    p2.move_to(800, 0);
    open_wallet(p2, file_buyer);
    select_tab(p2, "Swap");
    click_in_view(p2, "Details", "button");
    click_in_view(p2, "Copy the answer again", "button");
    p2.screenshot("copied-again");
    EXPECT_EQ(sent_messages_since(fake, log_before), 0u) << "paid before the answer was copied";

    // The answer copied from the row is the one the swap was agreed with; only now does the
    // buyer deploy the contract. A copy click lost on a loaded machine leaves P1's own offer on
    // the clipboard: the row's copy is clicked again before the next try.
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) click_in_view(p2, "Copy the answer again", "button");
        p1.scroll_to("paste", "field");
        p1.click("paste", "field");
        p1.key("ctrl+a");
        p1.key("ctrl+v");
        if (p1.poll_for(10s, [&](const Layout& shown) {
                const LayoutItem* field = shown.find("paste", "field");
                return field != nullptr && field->value == answer;
            }))
            break;
        if (attempt == 3) p1.fail("the answer copied from the row never showed in \"paste\"");
    }
    click_in_view(p1, "Accept", "button");
    p1.wait_for(30s, "the swap agreed", [](const Layout& shown) {
        const LayoutItem* agreed = shown.find_text_starting("Swap ");
        return agreed != nullptr &&
               agreed->value.ends_with(" agreed. It runs on its own from now on.");
    });
    p2.wait_for(120s, "the buyer's deploy", [&](const Layout&) {
        return sent_messages_since(fake, log_before) > 0;
    });
    (void)fake.control(R"({"op":"reset"})");
}

}  // namespace
}  // namespace vorlen::test_support
