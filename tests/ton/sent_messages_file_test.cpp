// The file beside the wallet that lists its TON messages in flight: what one program (or one run)
// claims there, another sees; a file that cannot be read is never written over.
#include "ton/sent_messages_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledger/keys.hpp"
#include "support/test_files.hpp"
#include "ton/sent_messages.hpp"
#include "util/atomic_file.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "wallet/sealed_file.hpp"

namespace vorlen::ton::sent_messages_file_tests {
namespace {

using test_support::TempFolder;

constexpr std::uint64_t kNow = 1'800'000'000;

WalletKeys keys_of(char digit) {
    return keys_from_spend_key_hex(std::string(1, digit) + std::string(63, '0')).value();
}

UnixClock at(std::uint64_t seconds) {
    return [seconds] { return seconds; };
}

SentMessage entry(std::uint8_t wallet, std::uint32_t seqno, std::uint64_t valid_until) {
    SentMessage sent;
    sent.wallet.fill(wallet);
    sent.seqno = seqno;
    sent.valid_until = valid_until;
    sent.dest.account_id.fill(0x42);
    sent.value = Coins{1} << 100;
    return sent;
}

std::string bytes_of(const std::filesystem::path& path) {
    return std::string(as_string(test_support::read_whole_file(path)));
}

TEST(SentMessagesFile, LiesBesideTheWalletAndIsNeverTheWalletFile) {
    TempFolder folder;
    const WalletKeys keys = keys_of('1');
    EXPECT_EQ(sent_messages_path(folder.path() / "wallet.json"),
              folder.path() / "wallet.ton-messages");
    EXPECT_EQ(sent_messages_path(folder.path() / "wallet"), folder.path() / "wallet.ton-messages");
    auto file = sent_messages_file_for_wallet(folder.path() / "wallet.json", keys);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->lock_path, folder.path() / "wallet.ton-messages-lock");
    for (const char* name : {"w.ton-messages", "w.ton-messages-lock"}) {
        const auto wallet = folder.path() / name;
        ASSERT_TRUE(write_file_atomically(wallet, as_bytes(std::string("a wallet"))));
        auto refused = sent_messages_file_for_wallet(wallet, keys);
        ASSERT_FALSE(refused) << name;
        EXPECT_TRUE(refused.error().message().starts_with("the file of TON messages in flight "))
            << name;
        EXPECT_TRUE(refused.error().message().ends_with(
            " would be the wallet file itself; give the wallet file another name"))
            << name;
        EXPECT_EQ(bytes_of(wallet), "a wallet") << name;
    }
}

// A restart, or a second copy of the program, opens the same file and sees the same list.
TEST(SentMessagesFile, AClaimOfOneProgramHoldsForTheNext) {
    TempFolder folder;
    const WalletKeys keys = keys_of('2');
    const auto wallet_file = folder.path() / "wallet.json";
    {
        SentMessages first(at(kNow), sent_messages_file_for_wallet(wallet_file, keys).value());
        ASSERT_TRUE(first.claim(entry(1, 7, kNow + 180)));
    }
    SentMessages second(at(kNow), sent_messages_file_for_wallet(wallet_file, keys).value());
    auto claimed = second.claim(entry(1, 7, kNow + 200));
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(is_message_in_flight_error(claimed.error()));
    auto listed = second.of_wallet(entry(1, 0, 0).wallet);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<SentMessage>{entry(1, 7, kNow + 180)});
    // Another wallet's claim goes in beside it; forgetting frees the first wallet.
    ASSERT_TRUE(second.claim(entry(2, 0, kNow + 180)));
    ASSERT_TRUE(second.forget(entry(1, 0, 0).wallet, 7));
    SentMessages third(at(kNow), sent_messages_file_for_wallet(wallet_file, keys).value());
    EXPECT_TRUE(third.claim(entry(1, 8, kNow + 300)));
    EXPECT_FALSE(third.claim(entry(2, 1, kNow + 300)));
    // What the file holds is sealed: neither the wallet's id nor the destination shows.
    const std::string bytes = bytes_of(sent_messages_path(wallet_file));
    EXPECT_EQ(bytes.find(hex_encode(entry(1, 0, 0).wallet)), std::string::npos);
    EXPECT_EQ(bytes.find(entry(1, 0, 0).dest.to_raw()), std::string::npos);
    EXPECT_EQ(bytes.find("valid_until"), std::string::npos);

    // Pruning reaches the file too: 331 s past its deadline an entry is gone for every reader.
    SentMessages later(at(kNow + 300 + 331),
                       sent_messages_file_for_wallet(wallet_file, keys).value());
    EXPECT_TRUE(later.claim(entry(1, 9, kNow + 1000)));
}

// Sixteen threads of two "programs" (two lists over one file) claim one wallet at once.
TEST(SentMessagesFile, ClaimsOfTwoProgramsAtOnceLetExactlyOneThrough) {
    TempFolder folder;
    const WalletKeys keys = keys_of('3');
    const auto wallet_file = folder.path() / "wallet.json";
    SentMessages a(at(kNow), sent_messages_file_for_wallet(wallet_file, keys).value());
    SentMessages b(at(kNow), sent_messages_file_for_wallet(wallet_file, keys).value());
    constexpr int kThreads = 16;
    std::latch start(kThreads);
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            SentMessages& list = i % 2 == 0 ? a : b;
            if (list.claim(entry(9, static_cast<std::uint32_t>(i), kNow + 180))) ++won;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(won.load(), 1);
    SentMessages reader(at(kNow), sent_messages_file_for_wallet(wallet_file, keys).value());
    auto listed = reader.of_wallet(entry(9, 0, 0).wallet);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
}

// A file another wallet sealed, one that was changed, or a FIFO in its place: every operation
// fails and names it, and nothing is written over it, since it may list a message on its way.
TEST(SentMessagesFile, AFileThatCannotBeReadIsNeverWrittenOver) {
    TempFolder folder;
    const auto wallet_file = folder.path() / "wallet.json";
    const auto path = sent_messages_path(wallet_file);
    {
        SentMessages other(at(kNow),
                           sent_messages_file_for_wallet(wallet_file, keys_of('4')).value());
        ASSERT_TRUE(other.claim(entry(1, 1, kNow + 180)));
    }
    const std::string sealed = bytes_of(path);
    SentMessages mine(at(kNow), sent_messages_file_for_wallet(wallet_file, keys_of('5')).value());
    for (auto operation : std::initializer_list<std::function<Result<void>()>>{
             [&] { return mine.claim(entry(1, 2, kNow + 180)); },
             [&] { return mine.remember(entry(3, 2, kNow + 180)); },
             [&] { return mine.forget(entry(1, 0, 0).wallet, 1); },
         }) {
        auto done = operation();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().full_text(),
                  path.string() + " belongs to another wallet or is damaged");
        EXPECT_EQ(bytes_of(path), sealed);
    }
    std::string changed = sealed;
    changed[20] = static_cast<char>(changed[20] ^ 1);
    ASSERT_TRUE(write_file_atomically(path, as_bytes(changed)));
    SentMessages own(at(kNow), sent_messages_file_for_wallet(wallet_file, keys_of('4')).value());
    EXPECT_FALSE(own.claim(entry(1, 2, kNow + 180)));
    EXPECT_EQ(bytes_of(path), changed);

    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto fifo = own.claim(entry(1, 2, kNow + 180));
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().full_text(), path.string() + " is not a file");
    EXPECT_TRUE(std::filesystem::is_fifo(path));
}

// The JSON body is read strictly: a file sealed with the right key whose body is not a list of
// well-formed entries is damaged, never taken for an empty list.
TEST(SentMessagesFile, ABodyThatIsNotAListOfEntriesIsDamaged) {
    TempFolder folder;
    const WalletKeys keys = keys_of('6');
    auto file = sent_messages_file_for_wallet(folder.path() / "wallet.json", keys).value();
    const std::string wallet(64, 'a');
    const auto entry_text = [&](std::string_view seqno, std::string_view value) {
        return fmt::format(
            R"({{"wallet":"{}","seqno":{},"valid_until":1,"dest":"0:{}","value":{}}})", wallet,
            seqno, wallet, value);
    };
    for (const std::string& body : std::vector<std::string>{
             "", "[]", R"({"messages":{}})", R"({"messages":[],"messages":[]})",
             R"({"messages":[1]})", "{\"messages\":[" + entry_text("4294967296", "null") + "]}",
             "{\"messages\":[" + entry_text("-1", "null") + "]}",
             "{\"messages\":[" + entry_text("1", "12") + "]}",
             "{\"messages\":[" + entry_text("1", "\"x\"") + "]}"}) {
        auto sealed = seal_bytes(as_bytes(body), file.key.span(), kSentMessagesAd);
        ASSERT_TRUE(sealed);
        ASSERT_TRUE(write_file_atomically(file.path, *sealed));
        auto loaded = load_sent_messages(file);
        ASSERT_FALSE(loaded) << body;
        EXPECT_TRUE(loaded.error().full_text().starts_with(file.path.string() + " is damaged"))
            << body << ": " << loaded.error().full_text();
    }
    const std::string good = "{\"messages\":[" +
                             entry_text("4294967295", "\"340282366920938463463374607431768211455\"") +
                             "]}";
    auto sealed = seal_bytes(as_bytes(good), file.key.span(), kSentMessagesAd);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(write_file_atomically(file.path, *sealed));
    auto loaded = load_sent_messages(file);
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].seqno, 4294967295u);
    EXPECT_TRUE((*loaded)[0].value == ~Coins{0});
}

}  // namespace
}  // namespace vorlen::ton::sent_messages_file_tests
