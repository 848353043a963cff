/*
 * Shows the open wallet's address with a copy button, which keeps its state in address_copied_at
 * between frames. With no session it draws nothing, since the address comes from there.
 */
#include "app/gui/wallet_tabs.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {

void draw_receive_tab(WalletApp& app) {
    if (!app.session) return;
    space(8);
    strong_label("Receive VRL", 18);
    label("Give this address to the person paying you. It is safe to share.");
    space(8);
    mono_label(app.session->address_text, 15);
    space(8);
    draw_copy_address_button(app.session->address_text, app.receive_tab.address_copied_at);
    space(8);
    weak_label(
        "Payments show up after the next block (about 30 seconds) and can be spent after 10 "
        "blocks.");
}

}  // namespace vorlen::app
