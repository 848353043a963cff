// The TON wallet worker: one thread per opened wallet with recovery words. It works out the TON
// keys and address, waits for the route, builds the client, then reads the balances every 60 s
// (every 8 s while a sent payment waits), at once after "Refresh" or a payment, and decides when a
// sent payment was taken or expired. Everything it learns goes into the wallet's TonState.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/core/app_shared.hpp"
#include "app/core/repaint_request.hpp"
#include "app/core/ton_route.hpp"
#include "app/core/ton_state.hpp"
#include "ton/address.hpp"
#include "ton/api.hpp"
#include "ton/keys.hpp"
#include "util/error.hpp"
#include "util/network.hpp"

namespace vorlen::app {

inline constexpr std::chrono::milliseconds kTonTick{500};
inline constexpr std::chrono::seconds kTonReadInterval{60};
inline constexpr std::chrono::seconds kTonWaitingReadInterval{8};

// What the worker thread is started with; it reaches nothing else of the window.
struct TonWorkerInput {
    Network network = Network::Main;
    std::shared_ptr<const OpenedWallet> wallet;
    // Beside it lies the file of the wallet's TON messages in flight.
    std::filesystem::path wallet_file;
    SharedTonState state;
    RepaintRequest repaint;
    TonSeams seams;
    // The session's TON keys, shared with the swap workers; none: worked out by the worker.
    std::shared_ptr<SharedTonKeys> ton_keys{};
};

// The thread body: derive_ton_wallet.
void ton_wallet_thread_main(const TonWorkerInput& input, std::stop_token stop);

// Runs until `stop`; ends early when the wallet has no recovery words or there is no route.
void derive_ton_wallet(const TonWorkerInput& input, std::stop_token stop);

// Whether a tick reads: on request, when nothing was read yet, or when the interval (8 s while a
// payment waits, else 60 s) has passed since the start of the last read.
bool ton_read_due(bool refresh, std::optional<std::chrono::steady_clock::time_point> last_read_start,
                  std::chrono::steady_clock::time_point now, bool waiting);

// One read of the wallet: its state, the USDT balance when it was read, and what became of the
// payment followed when the read began (none when there was none).
struct TonRead {
    ton::WalletV4State wallet;
    std::optional<ton::Coins> usdt;
    std::optional<Result<ton::PendingStatus>> payment{};
    // The message `payment` tells of: a new payment made meanwhile is not the one the read settled.
    ton::SentMessage payment_of{};
};

// The worker's own state for the USDT reads: the master of the network and the wallet's jetton
// wallet, looked up once.
struct UsdtReader {
    std::shared_ptr<ton::TonRpcClient> client;
    ton::TonAddress master;
    ton::TonAddress owner;
    std::optional<ton::TonAddress> jetton_wallet;
};

// The USDT balance after a fresh wallet read: not read (none) while a payment waits, else read,
// or an error of the lookup or the balance read.
Result<std::optional<ton::Coins>> read_usdt_balance(UsdtReader& reader, bool waiting);

// What became of a waiting payment, from a fresh read of its wallet and, once the wallet's seqno
// passed the payment's, its transactions; a settled payment leaves `sent`. Reads the network:
// never call it holding a lock.
Result<ton::PendingStatus> settle_ton_payment(const ton::TonSendReport& report,
                                              const ton::WalletV4State& wallet,
                                              const ton::WalletHistory& history,
                                              const ton::UnixClock& clock,
                                              ton::SentMessages& sent);

// The sent payment a read looks at: one that waits, or one whose fate was unknown, as its
// transaction may still show up.
std::optional<ton::TonSendReport> ton_payment_followed(const TonSendState& send);

// Writes one read's result into `state`: balances and texts, and the fate of the payment followed.
void apply_ton_read(TonState& state, const Result<TonRead>& read);

}  // namespace vorlen::app
