// The program's own files against what else a folder may hold: every save writes only new
// temporary files, whatever bears the names it could use, and every reader refuses at once what
// is not a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "app/core/options.hpp"
#include "app/core/peers_file.hpp"
#include "app/core/tor_choices.hpp"
#include "app/core/tor_start.hpp"
#include "chain/chain_open.hpp"
#include "chain/switch_journal.hpp"
#include "ledger/keys.hpp"
#include "node/unsent_list.hpp"
#include "p2p/addrman.hpp"
#include "p2p/ban.hpp"
#include "support/scoped_env.hpp"
#include "support/swap_samples.hpp"
#include "support/test_files.hpp"
#include "swap/swap_store.hpp"
#include "ton/sent_messages_file.hpp"
#include "util/atomic_file.hpp"
#include "wallet/records.hpp"
#include "wallet/wallet_file.hpp"
#include "wallet_interface/owner_cookie.hpp"

namespace vorlen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_whole_file;
using test_support::temporary_beside;
using test_support::write_whole_file;

constexpr std::string_view kPassword = "pässwörd 1";

WalletKeys keys_of(std::uint8_t fill) {
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(fill);
    return keys_from_seed_entropy(entropy);
}

std::string text_of(const Result<void>& result) {
    return result ? "ok" : result.error().full_text();
}

template <class T>
std::string text_of(const Result<T>& result) {
    return result ? "ok" : result.error().full_text();
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One save of the program: the file it replaces, the names earlier versions wrote it through, and
// the save itself ("ok" or its error).
struct Saver {
    const char* name;
    fs::path target;
    std::vector<std::string> old_names;
    std::function<std::string()> save;
};

// Files that must come through a save as they were, and the check that they did.
class Bystanders {
  public:
    void put(const fs::path& path, std::string_view text) {
        write_whole_file(path, as_bytes(text));
        files_[path] = bytes_of(text);
    }
    // A link to a file of someone else's under `path`.
    void link(const fs::path& path, const fs::path& victim) {
        put(victim, "someone else's, through " + path.filename().string());
        fs::create_symlink(victim, path);
        links_.push_back(path);
    }
    // A file that another save is writing at the moment, locked as such a save holds it.
    void held(const fs::path& path) {
        put(path, "another save under way");
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        locks_.push_back(fd);
    }
    ~Bystanders() {
        for (int fd : locks_) ::close(fd);
    }
    void expect_untouched(const char* saver) const {
        for (const auto& [path, bytes] : files_) {
            EXPECT_EQ(read_whole_file(path), bytes) << saver << ": " << path;
        }
        for (const fs::path& path : links_)
            EXPECT_TRUE(fs::is_symlink(path)) << saver << ": " << path;
    }

  private:
    std::map<fs::path, Bytes> files_;
    std::vector<fs::path> links_;
    std::vector<int> locks_;
};

// Beside each save's target: a file under every name an earlier version used for its temporary
// file, and, under the first two names the save will try, a file another save is writing and a
// link to someone else's file. Each such file comes through as it was, and the save succeeds.
TEST(OwnFiles, NoSaveOpensOrRemovesAFileUnderATemporaryName) {
    const test_support::TemporaryHome home;
    const fs::path folder = home.vorlen();
    ASSERT_TRUE(create_folders(folder));
    const WalletKeys keys = keys_of(7);
    const fs::path wallet = folder / "w";
    const fs::path wallet_json = folder / "w.json";
    write_whole_file(wallet_json, as_bytes("{}"));

    auto chain = open_chain_folder(folder, Network::Regtest);
    ASSERT_TRUE(chain) << chain.error().full_text();
    auto records = records_load(folder / "w.records", keys);
    ASSERT_TRUE(records) << records.error().full_text();
    auto swaps = swap::swap_store_open_for_wallet(wallet_json, keys);
    ASSERT_TRUE(swaps) << swaps.error().full_text();
    auto in_flight = ton::sent_messages_file_for_wallet(wallet_json, keys);
    ASSERT_TRUE(in_flight) << in_flight.error().full_text();
    Guarded<AddrMan> book(std::in_place, false, system_random_below);
    book.lock()->mark_good(*SocketAddress::parse("1.2.3.4:24080"), 1'700'000'000);
    Guarded<BanList> bans;
    bans.lock()->add_points(*IpAddress::parse("203.0.113.9"), 100, 1'700'000'000);
    std::string ban_failure;
    const LogSink log = [&](LogTopic, const ConsoleText& text) { ban_failure = text.plain_text(); };
    Hash32 payment{};
    payment.fill(0x51);

    const std::vector<Saver> savers = {
        {"wallet file", wallet, {"w.tmp"},
         [&] { return text_of(save_wallet_file(keys, wallet, as_bytes(kPassword))); }},
        {"new wallet file", folder / "n.json", {"n.json.tmp"},
         [&] { return text_of(create_wallet_file(folder / "n.json", as_bytes(kPassword))); }},
        {"records", folder / "w.records", {"w.records.tmp"},
         [&] {
             return text_of(records_add_payment(
                 *records, Payment{.txid = std::string(64, 'a'), .id = std::string(64, 'b'),
                                   .to = "addr", .amount = 5, .fee = 1, .time = 1700000000}));
         }},
        {"swaps", folder / "w.swaps", {"w.swaps-tmp", "w.swaps-tmp-tmp"},
         [&] {
             return text_of(swap::swap_store_save(*swaps, test_support::sample_swap("aaaa1111")));
         }},
        {"TON messages in flight", folder / "w.ton-messages", {"w.ton-messages.tmp"},
         [&] { return text_of(ton::save_sent_messages(*in_flight, {})); }},
        {"unsent list", folder / "unsent-transactions.txt", {"unsent-transactions.tmp"},
         [&] {
             return text_of(write_unsent_file(folder / "unsent-transactions.txt",
                                              std::vector<UnsentEntry>{{payment, false}}));
         }},
        {"peers", folder / "peers.txt", {"peers.tmp"},
         [&] { return text_of(save_peers(book, folder / "peers.txt")); }},
        {"bans", folder / kBansFileName, {"bans.tmp"},
         [&] {
             save_bans(bans, folder / kBansFileName, log);
             return ban_failure.empty() ? std::string("ok") : ban_failure;
         }},
        {"pool", folder / "mempool.json", {"mempool.json.tmp", "mempool-times.tmp"},
         [&] {
             chain->pool_dirty = true;
             return text_of(chain->save_mempool());
         }},
        {"switch journal", switch_journal_path(folder), {"chain.bin.switch.tmp"},
         [&] { return text_of(write_switch_journal(folder, SwitchWrites{20, {}})); }},
        {"interface cookie", folder / wi::kOwnerCookieFileName, {"wallet-interface.cookie.tmp"},
         [&] { return text_of(wi::write_owner_cookie(folder)); }},
        {"network choice", network_choice_path(), {"wallet-app-network.txt.tmp"},
         [&] {
             write_network_choice(Network::Test);
             return read_network_choice() == Network::Test ? "ok" : "not saved";
         }},
        {"window's peers", peers_file_path(Network::Main), {"wallet-app-peers.txt.tmp"},
         [&] {
             write_peers_file(Network::Main, "1.2.3.4:24080");
             return read_peers_file(Network::Main) == std::vector<std::string>{"1.2.3.4:24080"}
                        ? "ok"
                        : "not saved";
         }},
        {"bridges", bridges_file_path(), {"wallet-app-tor-bridges.txt.tmp"},
         [&] { return text_of(write_bridges_file("auto\n")); }},
        {"no-Tor choice", no_tor_file_path(), {no_tor_file_path().filename().string() + ".tmp"},
         [&] { return text_of(save_no_tor_choice(true)); }},
    };
    const std::string first = "00000000000000f1";
    const std::string second = "00000000000000f2";
    for (const Saver& saver : savers) {
        ASSERT_EQ(saver.target.parent_path(), folder) << saver.name;
        Bystanders bystanders;
        for (const std::string& name : saver.old_names) {
            bystanders.put(folder / name, std::string("a wallet called ") + name);
        }
        bystanders.held(temporary_beside(saver.target, first));
        bystanders.link(temporary_beside(saver.target, second),
                        folder / ("victim of " + saver.target.filename().string()));
        queue_temporary_digits({first, second});
        EXPECT_EQ(saver.save(), "ok") << saver.name;
        queue_temporary_digits({});
        EXPECT_TRUE(fs::is_regular_file(saver.target)) << saver.name;
        bystanders.expect_untouched(saver.name);
        // No temporary file of its own is left: only the two put there.
        EXPECT_EQ(test_support::temporaries_found(saver.target).size(), 2u) << saver.name;
    }
}

// What can stand in a file's place, made at `path`.
struct Hostile {
    const char* name;
    std::function<void(const fs::path&)> make;
    fs::file_type kind;
};

const std::vector<Hostile>& hostile_files() {
    static const std::vector<Hostile> kinds = {
        {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         fs::file_type::fifo},
        {"a folder", [](const fs::path& path) { fs::create_directory(path); },
         fs::file_type::directory},
        {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
         fs::file_type::symlink},
    };
    return kinds;
}

// A FIFO, a folder or /dev/zero in place of the chain file, the wallet, the records or the swaps:
// each open says which path is not a file, and says it without waiting for anything.
TEST(OwnFiles, EveryReaderRefusesWhatIsNotAFileAtOnce) {
    const WalletKeys keys = keys_of(8);
    struct Reader {
        const char* name;
        fs::path relative;
        std::function<std::string(const fs::path& folder)> open;
    };
    const std::vector<Reader> readers = {
        {"chain file", "chain.bin",
         [](const fs::path& folder) {
             return text_of(open_chain_folder(folder, Network::Regtest));
         }},
        {"wallet file", "wallet.json",
         [](const fs::path& folder) {
             return text_of(load_wallet_file(folder / "wallet.json", as_bytes(kPassword)));
         }},
        {"records", "wallet.records",
         [&keys](const fs::path& folder) {
             return text_of(records_load(folder / "wallet.records", keys));
         }},
        {"swaps", "wallet.swaps",
         [&keys](const fs::path& folder) {
             return text_of(swap::swap_store_open_for_wallet(folder / "wallet.json", keys));
         }},
    };
    for (const Reader& reader : readers) {
        for (const Hostile& hostile : hostile_files()) {
            const test_support::TempFolder dir;
            const fs::path path = dir.path() / reader.relative;
            hostile.make(path);
            auto opening = std::async(std::launch::async, reader.open, dir.path());
            if (opening.wait_for(30s) != std::future_status::ready) {
                ADD_FAILURE() << reader.name << ", " << hostile.name << ": the open waits";
                // A writer at the other end lets a reader blocked on the FIFO go.
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                opening.wait();
                if (fd >= 0) ::close(fd);
                continue;
            }
            EXPECT_EQ(opening.get(), path.string() + " is not a file")
                << reader.name << ", " << hostile.name;
            EXPECT_EQ(fs::symlink_status(path).type(), hostile.kind)
                << reader.name << ", " << hostile.name;
        }
    }
}

}  // namespace
}  // namespace vorlen::app
