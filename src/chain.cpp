#include "chain.hpp"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vorlen {

std::uint64_t system_clock_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

Chain::Chain(std::filesystem::path folder_path, Network network_byte, FileHandle lock,
             std::vector<Checkpoint> checkpoint_list)
    : lock_file(std::move(lock)),
      folder(std::move(folder_path)),
      network(network_byte),
      checkpoints(std::move(checkpoint_list)) {
    // Any kind of entry counts, a dangling link included.
    std::error_code error;
    const auto status = std::filesystem::symlink_status(folder / "pruned", error);
    pruned = !error && std::filesystem::exists(status);
}

Block Chain::tip() const {
    // The open adds the genesis block before anyone can ask for the tip.
    if (blocks.empty()) throw std::logic_error("genesis exists");
    return blocks.back();
}

}  // namespace vorlen
