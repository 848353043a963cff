/*
 * Supplies the rows that the start screens place in their two-column grids. Each row is a label
 * cell followed by a field cell, and the fields edit the caller's values in place. Choices and
 * Enter presses are reported through output parameters, which are written only when something
 * happens.
 */
#include "app/gui/start_pieces.hpp"

#include <imgui.h>

#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

// A label in a grid cell, level with the fields beside it.
void row_label(const char* text) {
    // The second grid_cell leaves the cursor in the field's cell, so the field must be drawn
    // straight after this call.
    grid_cell();
    ImGui::AlignTextToFramePadding();
    label(text);
    grid_cell();
}

}  // namespace

void draw_network_menu(Network network, std::string& wallet_path_text,
                       std::optional<Network>& chosen) {
    row_label("Network");
    draw_network_choice(network, chosen);
    row_label("Wallet file");
    text_field("##Wallet file", wallet_path_text);
}

// A click fills `chosen` and leaves `network` as it is, so the mark moves once the caller passes
// the new network. On regtest nothing can be chosen.
void draw_network_choice(Network network, std::optional<Network>& chosen) {
    if (network == Network::Regtest) {
        ImGui::AlignTextToFramePadding();
        label("Private test chain (regtest)");
        return;
    }
    if (selectable("Main network", network == Network::Main)) chosen = Network::Main;
    ImGui::SameLine();
    if (selectable("Test network (coins have no value)", network == Network::Test))
        chosen = Network::Test;
}

void draw_password_hint(WalletApp& app) {
    // The rows and end_grid depend on the grid having begun; the hint below is drawn either way.
    if (begin_grid("passwords", 2, 12, 8)) {
        draw_password_rows(app.start_screens.password_text, app.start_screens.password_again_text);
        end_grid();
    }
    weak_label("The password protects the wallet file on this computer. At least 8 characters.");
}

void draw_password_rows(SecretField& password, SecretField& password_again) {
    row_label("Password");
    secret_field("##Password", password, {.width = 260});
    row_label("Repeat password");
    secret_field("##Repeat password", password_again, {.width = 260});
}

// `open` is set to true here but not reset, so the caller must start it as false in each frame.
void draw_view_only_address_field(std::string& address, SecretField& view_key, bool& open) {
    row_label("Address");
    text_field("##Address", address, {.hint = "V..."});
    row_label("View key");
    if (secret_field("##View key", view_key, {.enter_returns = true})) open = true;
}

}  // namespace vorlen::app
