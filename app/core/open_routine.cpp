#include "app/core/open_routine.hpp"

#include <utility>

namespace vorlen::app {

void open_thread_main(const OpenInput& input, std::stop_token stop) {
    open_wallet_and_node(input, std::move(stop));
}

void open_wallet_and_node(const OpenInput& input, std::stop_token stop) {
    (void)input;
    (void)stop;
}

}  // namespace vorlen::app
