/*
 * Sends the waiting payments around Tor and words both the result and the dialog that asks first.
 * The worker lets the link do the sending, turns the counts it gets back into a text, and stores
 * that text together with the node's current waits. The dialog's texts only read the shared state,
 * so their advice and route follow what is known at that moment.
 */
#include "app/core/without_tor.hpp"

#include <fmt/format.h>

#include "app/core/send_threads.hpp"
#include "app/core/status_line.hpp"
#include "app/core/tor_start.hpp"
#include "app/core/tor_texts.hpp"

namespace vorlen::app {

void send_without_tor_thread(ChainLink& link, const SharedState& shared,
                             const RepaintRequest& repaint) {
    const std::optional<WithoutTorSent> done = link.send_without_tor();
    // No value means this link did not do the sending; the shared state stays as it was and no
    // repaint is asked for.
    if (!done) return;
    // Worded before the lock is taken, so the lock covers only the copying.
    SendWithoutTorResult result = without_tor_result_text(
        done->sent, done->outbound_peers, done->waits.unsent_list_unsaved.has_value());
    {
        // The waits, peer count and result change under one lock, so a frame never shows the
        // result beside outdated waits.
        auto state = shared->lock();
        copy_own_payment_waits(*state, done->waits);
        state->outbound_peer_count = done->outbound_peers;
        state->send_without_tor_result = std::move(result);
    }
    // Asked for after the lock is released, so the frame it causes need not wait for this thread.
    repaint.request();
}

// The order of the checks decides which reason is named. Any payment sent counts as success, even
// if the list could not be saved. With nothing sent, having no outbound peer comes before the
// unsaved list: 0 sent, 0 peers and an unsaved list give the connection text.
SendWithoutTorResult without_tor_result_text(std::uint64_t sent, std::uint64_t outbound_peers,
                                             bool unsent_list_unsaved) {
    using enum WithoutTorOutcome;
    if (sent == 1) return {SentWithoutTor, "1 payment left without Tor."};
    if (sent > 1) return {SentWithoutTor, fmt::format("{} payments left without Tor.", sent)};
    if (outbound_peers == 0)
        return {NothingSentWithoutTor,
                "Nothing was sent: this computer has not connected to another node itself yet "
                "(nodes that connected to it do not count), so the payment cannot leave without "
                "Tor either. It goes on waiting."};
    if (unsent_list_unsaved)
        return {NothingSentWithoutTor,
                "Nothing was sent: this computer cannot save its list of unsent payments just "
                "now, and no payment leaves until it can. It goes on waiting for Tor; the text "
                "above says what helps."};
    return {NothingSentWithoutTor,
            "Nothing was sent without Tor: no payment was waiting for Tor just then, or the "
            "connection broke as it was sent. A payment that still waits is shown above."};
}

std::string without_tor_dialog_text(const AppShared& shared) {
    constexpr std::string_view kPrivacy =
        "Without Tor, the nodes a payment first reaches, and anyone watching the network, may "
        "tell that it came from this computer's IP address. The amount and the receiver stay "
        "hidden, and ring signatures still hide which coins a payment spends. But payments sent "
        "this way can be tied to each other by that IP address, and that can help an observer "
        "guess which coins are yours.";
    // The advice grows stronger with the evidence. A short wait, or a route the user set, gives
    // only the hint about bridges. After a long wait, the Tor on this computer still leaves
    // bridges to try, while any other route, or no Tor in use, gets the last text.
    std::string_view advice;
    if (!long_wait(shared.tor_route_wait) || shared.own_route_setting)
        advice = "Use it only where Tor is blocked and bridges do not help.";
    else if (shared.tor_in_use == tor_kind_label(TorKind::LocalTor))
        advice =
            "Use it only where Tor is blocked and bridges do not help, or no node has been found "
            "to pass payments on through Tor.";
    else
        advice =
            "While no node has been found to pass payments on through Tor, sending without Tor "
            "is the only way a waiting payment leaves.";
    return fmt::format("{} {}", kPrivacy, advice);
}

// The route word comes from the same state as the other texts, so the line names the route that
// later payments take.
std::string without_tor_route_line(const AppShared& shared) {
    return fmt::format(
        "This sends the payments waiting now. Payments made later go through {} again, and may "
        "wait the same way.",
        tor_route_word(shared.i2p_proxy_set, shared.tor_in_use.has_value(), shared.proxy_set,
                       shared.tor_failed));
}

}  // namespace vorlen::app
