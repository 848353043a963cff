/*
 * Opens the wallet's chain and then keeps the window's shared state up to date until it is told to
 * stop. open_wallet_and_node tries the folder first: if it opens, run_own_node starts a node and
 * repeats own_pass; if not, a running program that proves it holds the folder is followed by
 * run_follower. Both loops do one pass, ask for a repaint and sleep. Results reach the window
 * through the locked AppShared, whose refresh_requested flag carries the window's request back.
 * The decisions about when to sync, rescan or warn are separate functions that work on plain
 * values.
 */
#include "app/core/open_routine.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>
#include <variant>

#include "app/core/bootstrap.hpp"
#include "app/core/own_node_link.hpp"
#include "app/core/payment_records.hpp"
#include "app/core/peers_file.hpp"
#include "app/core/running_program_link.hpp"
#include "app/core/send_threads.hpp"
#include "app/core/tor_choices.hpp"
#include "app/core/wallet_refresh.hpp"
#include "chain/chain_open.hpp"
#include "net/proxy.hpp"
#include "node/node_snapshot.hpp"
#include "tor/tor.hpp"
#include "wallet_interface/client.hpp"
#include "wallet_interface/owner_cookie.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;

// The sleep between passes, so every interval below is only noticed at the next pass: a 20 s limit
// may be acted on about 2 s late.
constexpr auto kPass = 2s;
// A cap on the connection attempt alone; probe_running_program shortens it when less of the whole
// limit is left.
constexpr std::chrono::milliseconds kProbeConnect = 2s;
// Covers connecting and asking together, and is also handed to RunningProgramLink; the probe_limit
// seam replaces it in both places.
constexpr std::chrono::milliseconds kProbeLimit = 10s;
constexpr auto kFollowerSyncEvery = 20s;
constexpr auto kRescanEvery = 60s;
constexpr auto kHashRateWindow = 10s;
// Strictly more than this counts: 100 blocks behind is not far, 101 is.
constexpr std::uint64_t kFarBehind = 100;
constexpr std::string_view kOpeningText = "Opening the chain...";

void print_to_standard_error(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Rounds down, so 2.9 s is shown as 2; no wait stays no wait rather than becoming 0.
std::optional<Seconds> whole_seconds(const std::optional<Clock::Duration>& wait) {
    if (!wait) return std::nullopt;
    return std::chrono::duration_cast<Seconds>(*wait);
}

// Heights start at 0, so 1 block is height 0 and 10 blocks are height 9. The zero case keeps the
// unsigned subtraction from wrapping.
std::uint64_t height_of(std::uint64_t blocks) { return blocks == 0 ? 0 : blocks - 1; }

// What the own node's passes carry from one to the next.
struct OwnState {
    // May be empty; own_pass checks it before asking for its kind.
    std::unique_ptr<TorStep> tor;
    Clock::Instant last_scan{};
    // Set only by a scan of the own chain, not by LocalViewOnly, so the first own-chain scan and
    // its settling of records still happen after a bootstrap view was shown.
    bool scanned = false;
    // These two describe the view that was scanned, not the node's latest status; a difference
    // from the status is what makes a rescan due.
    std::uint64_t scanned_blocks = 0;
    std::uint64_t scanned_pool = 0;
    TorRouteTimer route_timer;
    RateMeter meter;
    BootstrapState bootstrap;
    // Holds at most one job. The slot is emptied when the job is collected, which lets the next
    // one start.
    std::optional<BootstrapJob> bootstrap_job;
    // The wallet's scan of the own chain's views, carried from one to the next.
    IncrementalScan own_scan;
};

// Everything one run of the routine works with.
struct Routine {
    // A reference, so the OpenInput must outlive the routine.
    const OpenInput& input;
    std::stop_token stop;
    Clock& clock;
    PrintLine print;

    Guarded<AppShared>& shared() { return *input.shared; }
    void repaint() { input.repaint.request(); }
    // False means that the routine has to end; each loop leaves on it.
    bool sleep_pass() { return clock.sleep_for(kPass, stop); }

    // Ends the opening with an error in place of the status text. The text is built before the
    // lock and the repaint asked for after it, so the lock covers only the two assignments.
    void fail_opening(const Error& error) {
        std::string text = error.full_text();
        {
            auto state = shared().lock();
            state->status_text.reset();
            state->open_error = std::move(text);
        }
        repaint();
    }

    void publish_route_flags() {
        const RouteFlags flags = read_route_flags();
        auto state = shared().lock();
        state->proxy_set = flags.proxy_set;
        state->i2p_proxy_set = flags.i2p_proxy_set;
        state->tor_failed = flags.tor_failed;
        state->no_tor = flags.no_tor;
    }

    void run_follower(ChainLink& link);
    void run_own_node(Chain chain);
    void own_pass(OwnNodeLink& link, OwnState& own);
    // A finished job's result, taken without waiting: none when there was none or it was
    // dropped; else whether its view is now shown (a failure marks the node tried).
    std::optional<bool> collect_bootstrap_job(OwnState& own, bool catching_up,
                                              std::uint64_t blocks);
    void start_bootstrap_job(Node& node, OwnState& own);
};

// A point in time rather than a duration, so that successive steps draw on one budget instead of
// each getting the full limit.
std::chrono::steady_clock::time_point probe_deadline(const OpenSeams& seams) {
    return std::chrono::steady_clock::now() + seams.probe_limit.value_or(kProbeLimit);
}

// The copy that holds this chain folder, once it proves so with the folder's cookie; only then
// does this copy follow it. Whatever else listens on the wallet port (a node of another folder, a
// squatter) must not pass for it, nor keep the routine waiting past the probe's one deadline.
// Without a cookie to prove it with, nothing is sent and no connection is made.
std::optional<wi::Info> probe_running_program(Routine& routine, const std::string& address) {
    const OpenSeams& seams = routine.input.seams;
    const std::filesystem::path folder = data_dir(routine.input.network);
    if (!readable_cookie_folder(folder)) return std::nullopt;
    const auto deadline = probe_deadline(seams);
    const SocketAddress target(IpAddress::loopback_v4(),
                               open_wallet_port(routine.input.network, seams));
    {
        // Rounded up, so that 0.4 ms left becomes 1 ms and is not mistaken for no time at all.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
        // Only finds out whether something listens. The stream goes out of scope with this block,
        // before query_running_program makes its own connection.
        auto connected = TcpStream::connect(target, std::min(kProbeConnect, left));
        if (!connected) return std::nullopt;
    }
    return query_running_program(address, folder, deadline);
}

// Follows a chain kept by another program: every pass repaints, but the link is only asked when
// follower_sync_due says so. On failure the last view and figures stay, with the error beside
// them.
void Routine::run_follower(ChainLink& link) {
    const Network network = input.network;
    bool first_pass = true;
    Clock::Instant last_sync = clock.now();
    for (;;) {
        // Reads and clears the request under one lock, so a request made after this point is kept
        // for the next pass.
        const bool refresh = std::exchange(shared().lock()->refresh_requested, false);
        if (follower_sync_due(first_pass, refresh, clock.now() - last_sync)) {
            // Every answer shown must come from the program that proves it holds this folder.
            const std::optional<LinkStatus> status = link.status();
            // Without a status the earlier value stays, first set by open_wallet_and_node.
            if (status) shared().lock()->running_program_public = status->is_public;
            auto view = link.wallet_view();
            if (!view) {
                std::string text = view.error().full_text();
                shared().lock()->open_error = std::move(text);
            } else {
                const ChainView& fetched = *view->view;
                const std::uint64_t tip_time =
                    fetched.blocks.empty() ? 0 : fetched.blocks.back().timestamp;
                const std::uint64_t height = height_of(fetched.height);
                const FollowerSync sync =
                    follower_sync_state(network, status, tip_time, clock.unix_now());
                // Gives the view away, so `fetched` must not be used from here on; the tip time
                // and height were copied out above for that reason. The lock is taken only
                // afterwards, because this call is handed the shared state itself.
                refresh_wallet_view(shared(), *input.wallet, std::move(view->view), std::nullopt);
                auto state = shared().lock();
                state->open_error.reset();
                state->tip_time = tip_time;
                state->chain_height = height;
                state->blocks_behind = sync.blocks_behind;
                state->behind_unknown = sync.behind_unknown;
                state->not_synced = sync.not_synced;
            }
            // Set after a failure too, so a program that does not answer is asked again after the
            // interval, not on every pass.
            last_sync = clock.now();
        }
        first_pass = false;
        repaint();
        if (!sleep_pass()) return;
    }
}

// One pass over the own node: read its status, collect or start a bootstrap job, pick a rescan,
// then publish everything under one lock. The order matters, since a view collected here decides
// whether the own chain is scanned in the same pass.
void Routine::own_pass(OwnNodeLink& link, OwnState& own) {
    Node& n = *link.node();
    const Network network = input.network;
    const bool refresh = std::exchange(shared().lock()->refresh_requested, false);
    // The own node always answers.
    const LinkStatus status = link.status().value_or(LinkStatus{});
    own.meter.add(clock.now(), status.hashes);

    std::uint64_t blocks = status.blocks;
    const std::uint64_t tip_time = status.tip_time;
    std::uint64_t pool_size = status.pool_size;
    const std::uint64_t behind = status.blocks_behind.value_or(0);
    const bool not_synced =
        own_chain_not_synced(network, blocks, tip_time, status.synced_peers, clock.unix_now());
    const bool catching_up = own_node_catching_up(not_synced, behind);

    // Read before a finished job is collected, so the choices below rest on what was shown when
    // the pass began.
    const bool catching_up_shown = shared().lock()->catching_up_text.has_value();
    // A bootstrap view on show stays while the node is catching up. Once it has caught up this is
    // false, and rescan_choice turns to the own chain.
    bool use_bootstrap_view = catching_up_shown && catching_up;
    const std::optional<bool> bootstrap_shown = collect_bootstrap_job(own, catching_up, blocks);
    if (bootstrap_shown) use_bootstrap_view = *bootstrap_shown;
    // True only for a view taken in this pass; an empty optional does not compare equal to true.
    const bool bootstrap_view_taken = bootstrap_shown == true;
    BootstrapStartInputs start;
    // Asked after collecting, so a job that finished in this pass no longer counts as running.
    start.job_running = own.bootstrap_job.has_value();
    start.blocks_behind = behind;
    start.catching_up_shown = catching_up_shown;
    start.not_synced = not_synced;
    start.refresh_requested = refresh;
    if (own.bootstrap.last_start) start.since_last_start = clock.now() - *own.bootstrap.last_start;
    if (bootstrap_start_due(start)) start_bootstrap_job(n, own);

    RescanInputs inputs;
    inputs.catching_up_shown = catching_up_shown;
    inputs.use_bootstrap_view = use_bootstrap_view;
    inputs.bootstrap_view_taken = bootstrap_view_taken;
    inputs.refresh_requested = refresh;
    inputs.scanned = own.scanned;
    // Any difference counts, so a chain that became shorter is rescanned as well as one that grew.
    inputs.chain_changed = blocks != own.scanned_blocks || pool_size != own.scanned_pool;
    inputs.since_last_scan = clock.now() - own.last_scan;
    switch (rescan_choice(inputs)) {
        case RescanChoice::FromOwnChain: {
            auto built = link.wallet_view();
            // Nothing is recorded on failure, so a first scan, a changed chain or an overdue scan
            // is tried again on the next pass.
            if (!built) break;
            ChainViewPtr view = std::move(built->view);
            // The chain may have moved since the status was read. Taking the view's own counts
            // keeps the published height in step with the view being scanned.
            blocks = built->blocks;
            pool_size = built->pool_size;
            // At open, the records and the payments the node holds are made to agree.
            const auto* keys = std::get_if<WalletKeys>(input.wallet.get());
            // Runs with the first successful own-chain scan only, and only for a wallet that holds
            // WalletKeys and has records. It reads the view, so it must come before the view is
            // moved into refresh_wallet_view.
            if (!own.scanned && keys != nullptr && input.records)
                settle_records_at_open(n, *keys, *view, *input.records, clock.unix_now());
            refresh_wallet_view(shared(), *input.wallet, own.own_scan, std::move(view),
                                std::nullopt);
            own.last_scan = clock.now();
            own.scanned = true;
            own.scanned_blocks = blocks;
            own.scanned_pool = pool_size;
            break;
        }
        case RescanChoice::LocalViewOnly: {
            auto built = link.wallet_view();
            if (!built) break;
            ChainViewPtr view = std::move(built->view);
            {
                auto state = shared().lock();
                // Swapped rather than assigned: the old view ends up in `view`, which outlives the
                // lock, so letting go of it does not hold up the window.
                std::swap(state->local_view, view);
            }
            // The scanned counts stay as they were, because the wallet itself has not been scanned
            // against this view.
            own.last_scan = clock.now();
            break;
        }
        case RescanChoice::None:
            break;
    }

    bool tor_ready = false;
    const std::optional<TorKind> tor_kind = own.tor ? own.tor->kind() : std::nullopt;
    // A LocalTor counts as ready at once; another kind must report it through tor_is_ready.
    if (tor_kind) tor_ready = *tor_kind == TorKind::LocalTor || tor_is_ready();
    const std::optional<TorStatus> tor_status_now = tor_kind ? tor_status() : std::nullopt;
    // Asked again after the scans, which may take a while, so that what is published is as fresh
    // as the pass can make it.
    const LinkStatus latest = link.status().value_or(LinkStatus{});
    const std::optional<Clock::Duration> route_wait =
        own.route_timer.update(tor_ready, latest.outbound_peers, latest.route_peers, clock.now());
    const std::optional<double> hash_rate = own.meter.rate(kHashRateWindow);

    // Held to the end of the method, so the window sees one pass's figures together. All questions
    // to the node and to Tor were asked before it.
    auto state = shared().lock();
    state->tip_time = tip_time;
    state->chain_height = height_of(blocks);
    state->blocks_behind = behind;
    state->not_synced = not_synced;
    state->peer_count = latest.peers;
    state->peers_ahead = latest.peers_ahead;
    state->outbound_peer_count = latest.outbound_peers;
    state->route_peer_count = latest.route_peers;
    state->tor_ready = tor_ready;
    state->tor_stopped = tor_status_now ? tor_status_now->stopped : std::nullopt;
    state->tor_route_wait = whole_seconds(route_wait);
    state->own_route_setting = latest.route_setting;
    copy_own_payment_waits(*state, latest.waits);
    state->clock_warning = latest.clock_ahead;
    state->mining = latest.mining;
    state->mining_stopped_reason = latest.mining_stopped_reason;
    state->mined_accepted = latest.mined_accepted;
    state->mined_rejected = latest.mined_rejected;
    state->hash_rate = hash_rate;
}

std::optional<bool> Routine::collect_bootstrap_job(OwnState& own, bool catching_up,
                                                   std::uint64_t blocks) {
    if (!own.bootstrap_job) return std::nullopt;
    std::optional<BootstrapJob::Outcome> outcome = own.bootstrap_job->collect();
    if (!outcome) return std::nullopt;
    // Moved out so that the slot is free while the job's address and label stay usable until the
    // method returns.
    const BootstrapJob job = std::move(*own.bootstrap_job);
    own.bootstrap_job.reset();
    const BootstrapCollected collected =
        bootstrap_collect_outcome(catching_up, *outcome, blocks, job.address(), job.label());
    switch (collected.use) {
        case BootstrapUse::ShowView:
            refresh_wallet_view(shared(), *input.wallet, std::move(***outcome), job.label());
            return true;
        case BootstrapUse::Tried:
            if (collected.line) print(*collected.line);
            // The exchange empties `current` while its node goes into `tried`, so the next pick
            // starts without a current node.
            if (own.bootstrap.current)
                own.bootstrap.tried.insert(*std::exchange(own.bootstrap.current, std::nullopt));
            return false;
        case BootstrapUse::Dropped:
            break;
    }
    // A dropped result gives no answer, so own_pass keeps the choice it had already made.
    return std::nullopt;
}

// Picks a node and starts a job on the caller's threads. With no node to pick, last_start is left
// alone; with no threads to run on, it is still set, which spaces out the attempts.
void Routine::start_bootstrap_job(Node& node, OwnState& own) {
    const Network network = input.network;
    const auto& listed = input.seams.bootstrap_nodes;
    std::optional<std::string> address = pick_bootstrap_node(own.bootstrap, network, node, listed);
    if (!address) return;
    // Recorded first: a thread that cannot start is not retried before the next 30 s.
    own.bootstrap.last_start = clock.now();
    // Made before the address is moved into the job below.
    std::string label = bootstrap_node_label(own.bootstrap, network, *address, listed);
    if (input.threads == nullptr) return;
    own.bootstrap_job =
        BootstrapJob::start(*input.threads, std::move(*address), std::move(label), network);
}

// Starts the node on the opened chain, publishes its link, then runs own_pass until stopped. It
// blocks for as long as the node runs, and a node that fails to start ends the routine with an
// error.
void Routine::run_own_node(Chain chain) {
    const Network network = input.network;
    const OpenSeams& seams = input.seams;

    // A port something else holds: the node then listens where the system says.
    std::uint16_t port = open_p2p_port(network, seams);
    // Only a test: the listener is a temporary that is gone at the end of this statement, leaving
    // the port free for the node to bind.
    if (!TcpListener::bind(SocketAddress(seams.listen_ip, port))) port = 0;

    NodeOptions options;
    options.peers = peer_list(read_peers_file(network), peer_values(), network);
    options.listen = SocketAddress(seams.listen_ip, port);
    options.mining_threads = processor_count();
    options.wallet_port = 0;
    options.log = false;
    options.lan = lan_discovery_on(network);
    auto started = node_start(std::move(chain), std::move(options), seams.node);
    if (!started) {
        fail_opening(started.error());
        return;
    }
    // Shared, because the link and the Tor step are given the node as well.
    const std::shared_ptr<Node> node = std::move(*started);
    const auto link = std::make_shared<OwnNodeLink>(node);

    std::vector<std::string> report = chain_open_report(*node);
    {
        // The link appears and the opening text goes under the same lock, so the window never sees
        // one without the other.
        auto state = shared().lock();
        state->chain_link = link;
        state->status_text.reset();
        state->chain_open_report = std::move(report);
    }
    OwnState own;
    own.bootstrap = bootstrap_option();
    own.tor = start_tor_and_wallet_interface(
        node, SocketAddress(IpAddress::loopback_v4(), open_wallet_port(network, seams)), network,
        input.shared, print);
    // Comes after Tor has been started, since the flags include whether it failed to start.
    publish_route_flags();

    // Starts the rescan interval now. The first scan does not wait for it, because `scanned` is
    // still false.
    own.last_scan = clock.now();
    for (;;) {
        own_pass(*link, own);
        repaint();
        if (!sleep_pass()) break;
    }
    // Runs while `own` still exists; its job and Tor step are destroyed after the node has been
    // stopped.
    node_stop(*node);
}

}  // namespace

void open_thread_main(const OpenInput& input, std::stop_token stop) {
    open_wallet_and_node(input, std::move(stop));
}

// Tries to open the folder, and on any failure looks for a program that proves it holds it. Only a
// folder in use is tried again; another error ends the routine. It returns when stopped or failed,
// so it belongs on a thread of its own.
void open_wallet_and_node(const OpenInput& input, std::stop_token stop) {
    Routine routine{input, std::move(stop), input.seams.clock ? *input.seams.clock : system_clock(),
                    input.seams.print ? input.seams.print : PrintLine(print_to_standard_error)};
    input.shared->lock()->status_text = std::string(kOpeningText);
    routine.repaint();

    const Network network = input.network;
    // Copies for the progress callback, which captures them by value and so does not depend on
    // `input`.
    const SharedState shared = input.shared;
    const RepaintRequest repaint = input.repaint;
    const std::string address = follower_address(network, input.seams);
    std::optional<wi::Info> info;
    // While another program holds the folder and none proves that it is this computer's copy,
    // both are tried again each pass: a first copy still starting proves itself a moment later,
    // and a folder let go of is opened here.
    for (;;) {
        auto chain = open_chain_folder(data_dir(network), network,
                                       [shared, repaint](std::uint64_t block, std::uint64_t blocks) {
                                           chain_check_progress(*shared, repaint, block, blocks);
                                       });
        if (chain) {
            routine.run_own_node(std::move(*chain));
            return;
        }
        info = probe_running_program(routine, address);
        if (info) break;
        // Checked after the probe, so a proven program is followed whatever the error was.
        if (!is_folder_in_use(chain.error())) {
            routine.fail_opening(chain.error());
            return;
        }
        input.shared->lock()->status_text = folder_held_text(data_dir(network));
        routine.repaint();
        if (!routine.sleep_pass()) return;
    }
    const auto link = std::make_shared<RunningProgramLink>(
        address, network, data_dir(network), input.seams.probe_limit.value_or(kProbeLimit));
    {
        auto state = routine.shared().lock();
        state->chain_link = link;
        state->status_text.reset();
        state->chain_open_report.clear();
        // Before the first pass, so that it never starts out claiming owner rights.
        state->running_program_public = info->is_public;
    }
    routine.publish_route_flags();
    routine.run_follower(*link);
}

// ---- Pieces

#ifdef VORLEN_TEST_HOOKS
void apply_test_ports(OpenSeams& seams, std::string_view value) {
    const std::size_t comma = value.find(',');
    if (comma == std::string_view::npos) return;
    const std::string_view parts[2] = {value.substr(0, comma), value.substr(comma + 1)};
    std::uint16_t ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const char* end = parts[i].data() + parts[i].size();
        const auto [stop, error] = std::from_chars(parts[i].data(), end, ports[i]);
        // Refuses an empty part, trailing characters and numbers above 65535. The seams are
        // written only after both parts pass, so "7001,x" changes nothing.
        if (parts[i].empty() || error != std::errc() || stop != end) return;
    }
    seams.p2p_port = ports[0];
    seams.wallet_port = ports[1];
    seams.listen_ip = IpAddress::loopback_v4();
}
#endif

std::uint16_t open_p2p_port(Network network, const OpenSeams& seams) {
    return seams.p2p_port.value_or(p2p_port(network));
}

std::uint16_t open_wallet_port(Network network, const OpenSeams& seams) {
    return seams.wallet_port.value_or(wallet_interface_port(network));
}

std::string follower_address(Network network, const OpenSeams& seams) {
    return fmt::format("127.0.0.1:{}", open_wallet_port(network, seams));
}

// Each "--peer" takes the argument after it. Stopping one short of the end ignores a "--peer" with
// no value, and writing the bound as i + 1 avoids wrapping on an empty list.
std::vector<std::string> peer_values(Arguments arguments) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "--peer") values.push_back(arguments[i + 1]);
    return values;
}

// Saved peers come first, as they stand, then the given values in their parsed form. Duplicates
// are dropped at their second appearance and values that do not parse are skipped.
std::vector<std::string> peer_list(const std::vector<std::string>& saved,
                                   const std::vector<std::string>& values, Network network) {
    std::vector<std::string> peers;
    for (const std::string& line : saved)
        if (std::find(peers.begin(), peers.end(), line) == peers.end()) peers.push_back(line);
    for (const std::string& value : values) {
        auto parsed = parse_peer_address(value, network);
        if (!parsed) continue;
        if (std::find(peers.begin(), peers.end(), *parsed) != peers.end()) continue;
        peers.push_back(std::move(*parsed));
    }
    return peers;
}

std::string folder_held_text(const std::filesystem::path& folder) {
    return fmt::format(
        "Another program holds this wallet's chain folder ({}), and it has not shown that it is "
        "the Vorlen program keeping it, so this wallet does not use it. Close that program, or "
        "wait: this wallet keeps trying.",
        folder.string());
}

// Reads the cookie only to learn that it can be read, and returns the folder, not the secret.
std::optional<std::filesystem::path> readable_cookie_folder(const std::filesystem::path& folder) {
    auto cookie = wi::read_owner_cookie(folder);
    if (!cookie) return std::nullopt;
    // Wipes the copy before its memory is released; unlike a plain memset, this call is not
    // optimised away.
    if (!cookie->empty()) sodium_memzero(cookie->data(), cookie->size());
    return folder;
}

// Connects, requires the owner proof and only then asks for the info. A failure, a missing proof
// or an answer of another kind all come back as nothing.
std::optional<wi::Info> query_running_program(const std::string& address,
                                              const std::filesystem::path& cookie_folder,
                                              std::chrono::steady_clock::time_point deadline) {
    auto connection = wi::connect_to_node(address, cookie_folder, deadline);
    // Owner proofs are made only on a literal loopback address; nothing unproven counts.
    if (!connection || !connection->owner) return std::nullopt;
    auto answer = wi::call_node(*connection, wi::Request{wi::InfoRequest{}});
    if (!answer) return std::nullopt;
    if (auto* info = std::get_if<wi::Info>(&*answer)) return std::move(*info);
    return std::nullopt;
}

// Judges how far the followed program is behind. With no status only the tip's age can speak, so
// sync_state gets no blocks, lead or peers.
FollowerSync follower_sync_state(Network network, const std::optional<LinkStatus>& status,
                                 std::uint64_t tip_time, std::uint64_t now) {
    FollowerSync sync;
    if (!status) {
        sync.not_synced = !std::holds_alternative<SyncState::Synced>(
            sync_state(network, 0, tip_time, std::nullopt, false, now).state);
        return sync;
    }
    // An unknown lead is published as 0, so behind_unknown must be read with it to tell it from a
    // real 0.
    sync.blocks_behind = status->blocks_behind.value_or(0);
    sync.behind_unknown = !status->blocks_behind.has_value();
    // Without "behind" there is no lead, and the peers count for nothing.
    const SyncState state = sync_state(network, status->blocks, tip_time, status->blocks_behind,
                                       status->blocks_behind.has_value() && status->peers > 0, now);
    sync.not_synced = !std::holds_alternative<SyncState::Synced>(state.state);
    return sync;
}

// The interval is strict: at exactly 20 s nothing is due yet.
bool follower_sync_due(bool first_pass, bool refresh_requested, Clock::Duration since_last_sync) {
    return first_pass || refresh_requested || since_last_sync > kFollowerSyncEvery;
}

bool own_chain_not_synced(Network network, std::uint64_t blocks, std::uint64_t tip_time,
                          std::size_t synced_peers, std::uint64_t now) {
    // A lead of 0, as the chain layer documents for this caller.
    const SyncState state = sync_state(network, blocks, tip_time, 0, synced_peers > 0, now);
    return !std::holds_alternative<SyncState::Synced>(state.state);
}

bool own_node_catching_up(bool not_synced, std::uint64_t blocks_behind) {
    return not_synced || blocks_behind > kFarBehind;
}

// While the catching-up text is shown, a bootstrap view in use holds off the wallet scan, and only
// the local view is renewed, after more than 60 s. For example, 61 s gives LocalViewOnly and 30 s
// None; with no such view in use, both give FromOwnChain.
RescanChoice rescan_choice(const RescanInputs& inputs) {
    const bool due = inputs.since_last_scan > kRescanEvery;
    const RescanChoice local_only = due ? RescanChoice::LocalViewOnly : RescanChoice::None;
    if (inputs.catching_up_shown)
        return inputs.use_bootstrap_view ? local_only : RescanChoice::FromOwnChain;
    // Keeps a view taken in this very pass from being replaced at once by the own chain.
    if (inputs.bootstrap_view_taken) return local_only;
    if (inputs.refresh_requested || !inputs.scanned || inputs.chain_changed || due)
        return RescanChoice::FromOwnChain;
    return RescanChoice::None;
}

// Measures how long Tor has been ready with outbound peers but none on a route. With 2 outbound
// and 0 route peers first seen at 10 s, it gives 0 then and 2 s at 12 s; a route peer clears it,
// and the next wait starts from 0.
std::optional<Clock::Duration> TorRouteTimer::update(bool tor_ready, std::size_t outbound,
                                                     std::size_t route, Clock::Instant now) {
    if (!tor_ready || outbound == 0 || route != 0) {
        since_.reset();
        return std::nullopt;
    }
    if (!since_) since_ = now;
    return now - *since_;
}

// Three outcomes in one optional: true for ahead, false for behind, empty for no warning. Test
// has_value first, since false is a warning too.
std::optional<bool> clock_warning_shown(ClockVerdict verdict) {
    switch (verdict) {
        case ClockVerdict::Ahead:
            return true;
        case ClockVerdict::Behind:
            return false;
        case ClockVerdict::None:
            return std::nullopt;
    }
    return std::nullopt;
}

RouteFlags read_route_flags() {
    return RouteFlags{configured_proxy().has_value(), configured_i2p_proxy().has_value(),
                      tor_failed_to_start(), no_tor_flag()};
}

// No status at all counts as not ready.
bool tor_is_ready() {
    const std::optional<TorStatus> status = tor_status();
    return status && status->ready;
}

}  // namespace vorlen::app
