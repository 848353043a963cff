// The Send tab's workers and their texts: the payment's record, the hand-over to the copy already
// running here against a scripted wallet interface, the send thread without a node, and what
// sending without Tor leaves behind.
#include "app/core/send_threads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/core/tor_start.hpp"
#include "app/core/without_tor.hpp"
#include "ledger/ids.hpp"
#include "support/scripted_wallet_server.hpp"
#include "support/test_files.hpp"
#include "wallet_interface/owner_cookie.hpp"
#include "util/hex.hpp"

namespace vorlen::app {
namespace {

using std::chrono::seconds;
using test_support::ScriptedWalletServer;
using test_support::WalletReply;

Transaction sample_payment() {
    Transaction tx;
    tx.version = 1;
    TxInput input;
    input.key_image[0] = 0xAB;
    input.key_image[31] = 0x01;
    tx.inputs.push_back(input);
    tx.fee = 12'345;
    tx.tx_public[0] = 7;
    return tx;
}

TEST(SendThreads, PaymentRecord) {
    const Transaction tx = sample_payment();
    const std::optional<Payment> payment = make_payment_record(tx, "Vto", 150'000'000, 1234);
    ASSERT_TRUE(payment);
    EXPECT_EQ(payment->txid, hex_encode(transaction_id(tx)));
    EXPECT_EQ(payment->id, hex_encode(tx.inputs[0].key_image));
    EXPECT_EQ(payment->id.substr(0, 2), "ab");
    EXPECT_EQ(payment->to, "Vto");
    EXPECT_EQ(payment->amount, 150'000'000u);
    EXPECT_EQ(payment->fee, 12'345u);
    EXPECT_EQ(payment->time, 1234u);
    Transaction bare = tx;
    bare.inputs.clear();
    EXPECT_FALSE(make_payment_record(bare, "Vto", 1, 1));
}

TEST(SendThreads, HandedTexts) {
    const std::string txid(64, 'c');
    EXPECT_EQ(handed_to_running_program_text(150'000'000, txid, true, std::nullopt),
              "Handed 1.50000000 VRL to the Vorlen program already running on this computer. Its "
              "wallet interface is open to everyone, so it passes the payment on directly, not "
              "through Tor. Transaction " +
                  txid);
    EXPECT_EQ(handed_to_running_program_text(150'000'000, txid, false, "\"no peer\""),
              "Handed 1.50000000 VRL to the Vorlen program already running on this computer. It "
              "has not left yet: \"no peer\". That program sends it as soon as it can. "
              "Transaction " +
                  txid);
    EXPECT_EQ(handed_to_running_program_text(150'000'000, txid, false, std::nullopt),
              "Handed 1.50000000 VRL to the Vorlen program already running on this computer, "
              "which sends it on. If it has to wait there (for Tor, say), that program says so. "
              "Transaction " +
                  txid);
}

wi::Info info_of(bool is_public) {
    wi::Info info;
    info.height = 5;
    info.tip = std::string(64, '0');
    info.is_public = is_public;
    return info;
}

constexpr std::string_view kUnknownRoute =
    "Nothing was sent: the Vorlen program already running on this computer did not say how it "
    "would send this payment, so it could leave without Tor. Try again in a moment.";

// The copy already running here, which knows the cookie of `folder`: the plain first line of each
// connection gets its nonce, and each proven request gets the node's proof with the answer that
// `respond` gives for it (`proven` counts the proven requests, the one that opens a connection
// included).
class RunningCopy {
  public:
    using Respond = std::function<WalletReply(const wi::Request&, std::size_t proven)>;
    explicit RunningCopy(Respond respond)
        : cookie_(*wi::write_owner_cookie(folder_.path())),
          node_([this, respond = std::move(respond)](std::string_view line, std::size_t) {
              auto request = wi::parse_wallet_request(line);
              if (!request) return WalletReply::of(wi::Response(wi::ErrorAnswer{"bad request"}));
              const wi::OwnerNonce nonce{};
              const wi::OwnerProof expected = wi::client_proof(cookie_, nonce);
              if (!wi::proof_matches(request->proof, expected)) {
                  return WalletReply{wi::response_json(info_of(false), {hex_encode(nonce), {}}) +
                                     "\n"};
              }
              WalletReply reply = respond(*request, proven_++);
              const std::string seal = hex_encode(wi::server_proof(cookie_, nonce, expected));
              auto answer = wi::parse_wallet_response(std::string_view(reply.bytes).substr(
                  0, reply.bytes.empty() ? 0 : reply.bytes.size() - 1));
              if (answer) reply.bytes = wi::response_json(*answer, {{}, seal}) + "\n";
              return reply;
          }) {}

    const std::filesystem::path& folder() const { return folder_.path(); }
    ScriptedWalletServer& node() { return node_; }

  private:
    test_support::TempFolder folder_;
    std::string cookie_;
    std::atomic<std::size_t> proven_{0};
    ScriptedWalletServer node_;
};

WalletReply submitted(std::optional<std::string> waits = std::nullopt) {
    return WalletReply::of(wi::Response(wi::Submitted{std::string(64, 'f'), std::move(waits)}));
}

TEST(SendThreads, HandOverWhenInfoFails) {
    for (const bool accept_public : {false, true}) {
        RunningCopy copy([](const wi::Request&, std::size_t proven) {
            if (proven == 0 || proven == 2) return WalletReply::of(wi::Response(info_of(false)));
            if (proven == 1) return WalletReply::raw_then_close("");
            return submitted();
        });
        ScriptedWalletServer& node = copy.node();
        ASSERT_TRUE(node.ok()) << node.error();
        const HandOver handed =
            hand_to_running_program(node.text(), sample_payment(), accept_public, copy.folder());
        const std::vector<std::string> methods = node.methods();
        if (!accept_public) {
            ASSERT_FALSE(handed.result);
            EXPECT_EQ(handed.result.error().full_text(), kUnknownRoute);
            EXPECT_FALSE(handed.public_flag);
            EXPECT_EQ(std::count(methods.begin(), methods.end(), "submit_tx"), 0)
                << "nothing was submitted";
        } else {
            ASSERT_TRUE(handed.result) << handed.result.error().full_text();
            EXPECT_FALSE(*handed.result);
            EXPECT_TRUE(handed.public_flag);
            ASSERT_FALSE(methods.empty());
            EXPECT_EQ(methods.back(), "submit_tx");
        }
    }
}

TEST(SendThreads, HandOverRefusedWhenTheProgramTurnedPublic) {
    RunningCopy copy([](const wi::Request&, std::size_t proven) {
        if (proven == 1) return WalletReply::of(wi::Response(info_of(true)));
        if (proven == 0) return WalletReply::of(wi::Response(info_of(false)));
        return submitted();
    });
    ScriptedWalletServer& node = copy.node();
    ASSERT_TRUE(node.ok()) << node.error();
    const HandOver handed =
        hand_to_running_program(node.text(), sample_payment(), false, copy.folder());
    ASSERT_FALSE(handed.result);
    EXPECT_EQ(handed.result.error().full_text(),
              "Nothing was sent: the Vorlen program already running on this computer now has its "
              "wallet interface open to everyone, so it would send this payment directly, not "
              "through Tor. Review the payment again to send it that way.");
    EXPECT_TRUE(handed.public_flag);
    EXPECT_EQ(node.methods(), (std::vector<std::string>{"info", "info", "info"}));
}

TEST(SendThreads, HandOverWithTheProgramsReason) {
    RunningCopy copy([](const wi::Request&, std::size_t proven) {
        if (proven < 2) return WalletReply::of(wi::Response(info_of(false)));
        return submitted("x");
    });
    ScriptedWalletServer& node = copy.node();
    ASSERT_TRUE(node.ok()) << node.error();
    const HandOver handed =
        hand_to_running_program(node.text(), sample_payment(), false, copy.folder());
    ASSERT_TRUE(handed.result) << handed.result.error().full_text();
    EXPECT_EQ(*handed.result, std::optional<std::string>("\"x\""));
    EXPECT_FALSE(handed.public_flag);
    EXPECT_EQ(node.methods(), (std::vector<std::string>{"info", "info", "info", "submit_tx"}));
    EXPECT_EQ(node.accepted(), 1u) << "checked and handed over on one connection";
}

// A program that cannot prove that it holds this wallet's chain folder gets no payment, whatever
// it answers, and the refusal names the proof that failed; without a cookie nothing is even
// asked.
TEST(SendThreads, HandOverToAProgramThatCannotProveItself) {
    test_support::TempFolder with_cookie;
    ASSERT_TRUE(wi::write_owner_cookie(with_cookie.path()));
    test_support::TempFolder without_cookie;
    struct Case {
        std::string name;
        std::optional<std::filesystem::path> folder;
        bool asked;  // whether the program hears anything at all
    };
    for (const bool accept_public : {false, true}) {
        for (const auto& [name, folder, asked] : std::vector<Case>{
                 {"no folder", std::nullopt, false},
                 {"no cookie in the folder", without_cookie.path(), false},
                 {"a cookie it does not know", with_cookie.path(), true},
             }) {
            // Answers like this computer's own node would, but knows no cookie.
            ScriptedWalletServer squatter([](std::string_view line, std::size_t) {
                if (line.find("submit_tx") != std::string_view::npos) return submitted();
                return WalletReply{wi::response_json(info_of(false), {std::string(64, '1'), {}}) +
                                   "\n"};
            });
            ASSERT_TRUE(squatter.ok()) << squatter.error();
            const HandOver handed =
                hand_to_running_program(squatter.text(), sample_payment(), accept_public, folder);
            ASSERT_FALSE(handed.result) << name;
            EXPECT_EQ(handed.result.error().full_text(),
                      "Nothing was sent: the program on " + squatter.text() +
                          " did not prove, with the cookie of this wallet's chain folder, that it "
                          "is the Vorlen program holding that folder, so it may be another "
                          "program. Make sure the Vorlen program that holds the chain is running, "
                          "then try again.")
                << name;
            EXPECT_EQ(handed.result.error().full_text().find("open to everyone"), std::string::npos);
            EXPECT_FALSE(handed.public_flag) << name;
            for (const std::string& line : squatter.lines())
                EXPECT_EQ(line.find("submit_tx"), std::string::npos) << name;
            EXPECT_EQ(!squatter.lines().empty(), asked) << name;
        }
    }
}

TEST(SendThreads, SendWithoutALink) {
    const SharedState shared = make_app_shared();
    RecordsStore store;
    store.path = "/nonexistent/none.records";
    const SharedRecords records = make_shared_records(std::move(store));
    SendInput input;
    input.transaction = sample_payment();
    input.details = make_payment_record(input.transaction, "Vto", 5, 1);
    input.records = records;
    input.amount = 5;
    input.shared = shared;
    send_payment_thread(std::move(input));
    auto state = shared->lock();
    const auto* failed = std::get_if<send_job::Failed>(&state->send_job);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, "the node is not running");
    EXPECT_TRUE(state->refresh_requested);
    EXPECT_TRUE(records->lock()->data.payments.empty());
}

TEST(SendThreads, WithoutTorResults) {
    using enum WithoutTorOutcome;
    const std::string no_peer =
        "Nothing was sent: this computer has not connected to another node itself yet (nodes "
        "that connected to it do not count), so the payment cannot leave without Tor either. It "
        "goes on waiting.";
    struct Case {
        std::uint64_t sent, outbound;
        bool unsaved;
        WithoutTorOutcome outcome;
        std::string text;
    };
    const std::vector<Case> cases = {
        {1, 1, false, SentWithoutTor, "1 payment left without Tor."},
        {3, 1, false, SentWithoutTor, "3 payments left without Tor."},
        {0, 0, false, NothingSentWithoutTor, no_peer},
        {0, 0, true, NothingSentWithoutTor, no_peer},
        {0, 1, true, NothingSentWithoutTor,
         "Nothing was sent: this computer cannot save its list of unsent payments just now, and "
         "no payment leaves until it can. It goes on waiting for Tor; the text above says what "
         "helps."},
        {0, 1, false, NothingSentWithoutTor,
         "Nothing was sent without Tor: no payment was waiting for Tor just then, or the "
         "connection broke as it was sent. A payment that still waits is shown above."},
    };
    for (const Case& c : cases) {
        const SendWithoutTorResult result = without_tor_result_text(c.sent, c.outbound, c.unsaved);
        EXPECT_EQ(result.outcome, c.outcome) << c.text;
        EXPECT_EQ(result.text, c.text);
    }
}

TEST(SendThreads, WithoutTorDialogTexts) {
    const std::string first = "Use it only where Tor is blocked and bridges do not help.";
    const std::string second =
        "Use it only where Tor is blocked and bridges do not help, or no node has been found to "
        "pass payments on through Tor.";
    const std::string third =
        "While no node has been found to pass payments on through Tor, sending without Tor is "
        "the only way a waiting payment leaves.";
    struct Case {
        std::optional<seconds> wait;
        bool own_route_setting;
        std::optional<std::string> tor_in_use;
        std::string advice;
    };
    const std::string local(tor_kind_label(TorKind::LocalTor));
    const std::string built_in(tor_kind_label(TorKind::BuiltIn));
    const std::vector<Case> cases = {
        {std::nullopt, false, local, first},    {seconds(179), false, local, first},
        {seconds(600), true, local, first},     {seconds(180), false, local, second},
        {seconds(180), false, built_in, third},
    };
    for (const Case& c : cases) {
        AppShared shared;
        shared.tor_route_wait = c.wait;
        shared.own_route_setting = c.own_route_setting;
        shared.tor_in_use = c.tor_in_use;
        const std::string text = without_tor_dialog_text(shared);
        EXPECT_TRUE(text.starts_with("Without Tor, the nodes a payment first reaches")) << text;
        EXPECT_TRUE(text.ends_with(" " + c.advice)) << text;
        EXPECT_EQ(text.find("privacy coin"), std::string::npos);
    }
    const auto line = [](std::string_view route) {
        return fmt::format(
            "This sends the payments waiting now. Payments made later go through "
            "{} again, and may wait the same way.",
            route);
    };
    AppShared shared;
    EXPECT_EQ(without_tor_route_line(shared), line("Tor"));
    shared.i2p_proxy_set = true;
    EXPECT_EQ(without_tor_route_line(shared), line("I2P"));
    shared.tor_failed = true;
    EXPECT_EQ(without_tor_route_line(shared), line("Tor or I2P"));
}

}  // namespace
}  // namespace vorlen::app
