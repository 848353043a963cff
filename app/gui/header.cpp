#include <imgui.h>

#include "app/gui/update.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {

void draw_header(WalletApp& app, bool view_only, AppShared& shared, bool has_ton) {
    (void)app;
    (void)view_only;
    (void)shared;
    (void)has_ton;
}

}  // namespace vorlen::app
