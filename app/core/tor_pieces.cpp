#include "app/core/tor_pieces.hpp"

#include "app/core/tor_choices.hpp"
#include "app/core/tor_start.hpp"
#include "app/core/tor_texts.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

void choose_no_tor(WalletApp& app, bool ticked) {
    // Decided before the file changes, as the program decides it before the window opens.
    const bool run_choice = no_tor_flag();
    if (auto saved = save_no_tor_choice(ticked); !saved) {
        app.tor_pieces.no_tor_message = could_not_save(saved.error());
        return;
    }
    app.tor_pieces.no_tor = ticked;
    app.tor_pieces.no_tor_message = no_tor_saved_message(ticked, run_choice);
}

}  // namespace vorlen::app
