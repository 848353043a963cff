// Pieces of the start screens: the network and wallet-file rows, the two password rows with their
// hint, and the address and view-key rows of a view-only wallet.
#pragma once

#include <optional>
#include <string>

#include "app/core/secret_field.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

// Two rows of the caller's grid: "Network" and "Wallet file".
void draw_network_menu(Network network, std::string& wallet_path_text,
                       std::optional<Network>& chosen);
// The network row's content: a plain label on the private test chain, else the two choices.
void draw_network_choice(Network network, std::optional<Network>& chosen);
// Grid "passwords" with the two password rows, then the hint under it.
void draw_password_hint(WalletApp& app);
void draw_password_rows(SecretField& password, SecretField& password_again);
// Two rows of the caller's grid; Enter in the view key field sets `open`.
void draw_view_only_address_field(std::string& address, SecretField& view_key, bool& open);

}  // namespace vorlen::app
