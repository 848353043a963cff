// The list of own payments in flight on disk, "unsent-transactions.txt" in the chain folder,
// with the one fact a restart needs: whether each may have left this computer. It is written
// before a payment enters the pool (marked never-left) and again, unmarked, before its first
// stem message; when that second write fails the payment does not leave. A payment that never
// left can be made again once it is given up; one that may have left must never be shown so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hash.hpp"
#include "ledger/ids.hpp"
#include "node/node.hpp"
#include "node/relay_state.hpp"
#include "util/error.hpp"

namespace vorlen {

inline constexpr std::string_view kNeverLeftWord = "never-left";

struct LoadedUnsentList {
    std::vector<UnsentEntry> entries;  // sorted by id, one per id
    // Why the file counts as damaged; none for a good or missing file.
    std::optional<std::string> damage;
};

// Never fails: a missing file is the empty list, silently. A file that cannot be read, is not
// UTF-8, holds a line that gives no entry, or does not end in a line feed counts as damaged;
// its good lines are still read.
LoadedUnsentList load_unsent_list(const std::filesystem::path& path);

struct RestoredUnsentSets {
    IdSet unsent;
    IdSet left;
};

// The listed ids still pending and not handed back by a reorganisation, and those of them that
// may have left.
RestoredUnsentSets restore_unsent_sets(std::span<const UnsentEntry> loaded,
                                       const IdSet& pool_ids, const IdSet& returned_ids);

// The list the relay state stands for now. The caller holds the relay lock.
std::vector<UnsentEntry> build_unsent_list(const RelayState& relay);

// The file's text for `list`.
std::string unsent_list_text(std::span<const UnsentEntry> list);

// Writes the list durably with mode 0600 through a new temporary file and a rename (the old or
// the new list survives any moment); an empty list removes the file.
Result<void> write_unsent_file(const std::filesystem::path& path,
                               std::span<const UnsentEntry> list);

// The name a damaged list is kept under: "{name}.damaged-{unix}", then "-2", "-3"… while taken.
// Returns where it went.
Result<std::filesystem::path> keep_damaged_unsent_file(const std::filesystem::path& path,
                                                      std::uint64_t unix_now);

// write_unsent_file at the node's path, refused for the whole run when a damaged list could not
// be kept aside at start (it is never overwritten then).
Result<void> write_node_unsent_file(Node& node, std::span<const UnsentEntry> list);

// Writes the list when it differs from the last one written, and says why it could not.
Result<void> write_changed_unsent_list(Node& node);

// The same, with a failure logged; it is tried again at the next change or by the maintenance
// loop.
void save_unsent_list(Node& node);

// Right before a payment leaves: makes sure the file no longer calls it never-left. False when
// that could not be written, and the payment must not leave now.
bool guard_unsent_saved(Node& node, const Hash32& id);

// Why a payment waits and what the user can do, for the window and the wallet interface.
struct WaitTexts {
    std::string reason;  // a lower-case clause without a final full stop
    std::string advice;  // whole sentences, possibly empty
};
// Takes the chain lock and the peer queries' locks; never call it with the relay lock held.
WaitTexts unsent_status_text(Node& node, bool route_wait);

// Takes up again the payments the list held when the node started; the number tried.
std::size_t resume_unsent_transactions(Node& node);

}  // namespace vorlen
