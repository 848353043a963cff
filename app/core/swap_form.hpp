// The Swap tab's decisions and actions: the amounts kept in step with the price, the offer
// button's label and its checks, making an offer, reading a pasted offer or answer, confirming a
// reviewed offer, and the texts of the terms and the review. All of it runs on the window thread;
// the swaps file is written only through the swap store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/app_shared.hpp"
#include "app/core/swap_tab_state.hpp"
#include "ledger/keys.hpp"
#include "swap/swap_records.hpp"
#include "util/error.hpp"
#include "util/network.hpp"

namespace vorlen::app {

// Which field changed: the VRL amount, the GRAM or USDT amount, or the coin or the price.
enum class AmountEdit : std::uint8_t { VrlEdited, TonEdited, CoinOrPrice };

// Rewrites the other amount or the price from the field that changed. A value that does not
// parse, or is 0, counts as missing; so does a product beyond 128 bits, which leaves the target
// field as it was. A VRL result beyond 64 bits shows as the largest 64-bit amount.
void sync_swap_amounts(SwapTab& tab, AmountEdit edit);

// A coin chosen in the From or the To row's menu; choosing the coin already shown does nothing.
enum class SwapRow : std::uint8_t { From, To };
void choose_coin(SwapTab& tab, SwapRow row, SwapCoin coin);

// "Balance: {} {}", or "Balance: -" while the coin's balance is not known.
std::string swap_balance_text(SwapCoin coin, const SwapBalances& balances);

// The big button under the form: the first check that fails gives a disabled label, else
// "Make offer". `now` is this computer's Unix time.
struct OfferButton {
    std::string label;
    bool enabled = false;
};
OfferButton offer_button(const SwapTab& tab, Network network, const SwapBalances& balances,
                         std::uint64_t now);

// The grid of terms: the deadlines ("{}\n{}"), the network fee ("about {} GRAM\nand {}") and the
// coin the price is in.
struct SwapTermsTexts {
    std::string deadlines;
    std::string network_fee;
    std::string price_coin;
};
SwapTermsTexts swap_terms_texts(const SwapTab& tab, std::uint64_t now);
inline constexpr std::string_view kDeadlinesHover =
    "By the first, the coins must be in the TON contract and the VRL locked. After the second, "
    "each side takes its coins back.";
inline constexpr std::string_view kNetworkFeeHover =
    "GRAM sent to the TON contract for its fees, and TON's own fees; part of it comes back at the "
    "end.";

// The warning line of a computer still catching up, none otherwise; read under AppShared's lock.
std::optional<std::string> swap_catching_up_line(const AppShared& shared, std::uint64_t now);

// The review of a pasted offer: the heading, "You {}.", what moves, and the note.
std::array<std::string, 4> swap_review_lines(const swap::Offer& offer);

// What the three actions work with besides the tab: the wallet, its file (the swaps file lies
// beside it) and the TON wallet's keys from the balances.
struct SwapActionInput {
    Network network = Network::Main;
    const WalletKeys& keys;
    std::filesystem::path wallet_file;
    const SwapBalances& balances;
    std::uint64_t now = 0;
};

struct WalletApp;
// The input of an opened full wallet: its keys and the wallet file it was opened from.
// The Swap tab's balances as a frame shows them, the VRL and the TON records each locked on its
// own, one after the other, so that the two locks are never held together.
SwapBalances swap_balances_now(const WalletApp& app);

SwapActionInput swap_action_input(const WalletApp& app, const SwapBalances& balances,
                                  std::uint64_t now);

// "Make offer": the new swap saved, the handoff box filled; the green text, or the error.
Result<std::string> make_offer(SwapTab& tab, const SwapActionInput& input);
// "Accept" can be clicked: the paste box holds more than white space and no review shows.
bool accept_enabled(const SwapTab& tab);
// "Accept": an offer checked into `review`, or an answer taken into its stored swap.
Result<std::string> read_pasted_swap_text(SwapTab& tab, const SwapActionInput& input);
// "Confirm and start the swap": the taker's swap saved and its answer in the handoff box.
Result<std::string> accept_reviewed_offer(SwapTab& tab, const swap::Offer& offer,
                                          const SwapActionInput& input);

// "Copy" under a taker's answer, or "Copy the answer again" in its row: the answer of swap `id` is
// marked copied in the stored swap, once, so that its worker may pay. The error is the swaps
// file's.
Result<void> note_answer_copied(SwapTab& tab, std::string_view id, const SwapActionInput& input);

// The error of the offer actions while the TON worker has not yet worked out the keys.
inline constexpr std::string_view kTonKeysPendingError =
    "the TON wallet is still being worked out; try again in a moment";
inline constexpr std::string_view kTonKeysPendingLabel =
    "Working out the TON wallet from the recovery words...";

}  // namespace vorlen::app
