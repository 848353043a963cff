// The Send tab's workers and their texts: the payment's record, the hand-over to the copy already
// running here against a scripted wallet interface, the send thread without a node, the records
// beside the node, and what sending without Tor leaves behind.
#include "app/core/send_threads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/core/history.hpp"
#include "app/core/payment_records.hpp"
#include "app/core/send_job.hpp"
#include "app/core/tor_start.hpp"
#include "app/core/wallet_app.hpp"
#include "app/core/without_tor.hpp"
#include "chain/local_chain_view.hpp"
#include "ledger/ids.hpp"
#include "node/own_payments.hpp"
#include "support/fake_chain_link.hpp"
#include "support/funded_node.hpp"
#include "support/scripted_wallet_server.hpp"
#include "support/test_files.hpp"
#include "util/hex.hpp"
#include "wallet/amount.hpp"
#include "wallet/wallet.hpp"
#include "wallet_interface/owner_cookie.hpp"

namespace vorlen::app {
namespace {

using std::chrono::seconds;
using test_support::ScriptedWalletServer;
using test_support::WalletReply;

// The smallest transaction these tests need: one input whose key image starts with 0xAB and ends
// with 0x01. It is the same on every call, so a test can change just the fee and get another
// payment on the same coin.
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

// The record takes its txid from the whole transaction and its id from the first input's key
// image, both as lower-case hex, so 0xAB is stored as "ab". Recipient, amount and time come from
// the caller, the fee from the transaction.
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
    // Without an input there is no key image to use as the id, so no record can be made.
    Transaction bare = tx;
    bare.inputs.clear();
    EXPECT_FALSE(make_payment_record(bare, "Vto", 1, 1));
}

// An open wallet interface, a reason for waiting, or neither picks the middle sentence. The reason
// is passed in with its quotes on; HandOverWithTheProgramsReason shows that the hand-over adds
// them.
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

// An info answer in which just the public flag varies, because that flag decides how the program
// would send the payment on.
wi::Info info_of(bool is_public) {
    wi::Info info;
    info.height = 5;
    info.tip = std::string(64, '0');
    info.is_public = is_public;
    return info;
}

// Expected when the connection proved itself but the question about the route got no answer, and
// the user has not agreed to a direct send. Not knowing the route is treated as a refusal.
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
    // Starts a scripted server that plays the node's side of the cookie proof and leaves the
    // answers to `respond`. The handler captures `this`, so the object has to stay where it was
    // built; its atomic member already rules out copies and moves.
    explicit RunningCopy(Respond respond)
        : cookie_(*wi::write_owner_cookie(folder_.path())),
          node_([this, respond = std::move(respond)](std::string_view line, std::size_t) {
              auto request = wi::parse_wallet_request(line);
              if (!request) return WalletReply::of(wi::Response(wi::ErrorAnswer{"bad request"}));
              // The nonce is the same on each connection, so the proof expected from the client
              // does not change either and can be worked out anew for each line.
              const wi::OwnerNonce nonce{};
              const wi::OwnerProof expected = wi::client_proof(cookie_, nonce);
              // A line without the right proof is taken as the opening line. It gets the nonce to
              // prove itself with, is not passed to `respond` and does not raise the count. This
              // is why the lists of methods below start with one more "info" than `respond` sees.
              if (!wi::proof_matches(request->proof, expected)) {
                  return WalletReply{wi::response_json(info_of(false), {hex_encode(nonce), {}}) +
                                     "\n"};
              }
              // The count before the increment is passed on: 0 is the proven info that opens the
              // connection, 1 the question about the route, and 2 the payment, as long as the
              // connection holds. It runs on over connections, so a reconnect does not start again
              // at 0.
              WalletReply reply = respond(*request, proven_++);
              // The node's proof covers the client's proof as well as the nonce, which ties the
              // answer to this exchange. A client that checks it can tell the holder of the cookie
              // from a program that merely answers.
              const std::string seal = hex_encode(wi::server_proof(cookie_, nonce, expected));
              // The answer is taken apart and written again with the seal, without the newline at
              // its end. A reply that holds no answer, like the empty one of raw_then_close, goes
              // out as it is.
              auto answer = wi::parse_wallet_response(std::string_view(reply.bytes).substr(
                  0, reply.bytes.empty() ? 0 : reply.bytes.size() - 1));
              if (answer) reply.bytes = wi::response_json(*answer, {{}, seal}) + "\n";
              return reply;
          }) {}

    const std::filesystem::path& folder() const { return folder_.path(); }
    ScriptedWalletServer& node() { return node_; }

  private:
    // The order of the members matters: the cookie is written into the folder, and the server's
    // handler uses the cookie and the count. With node_ last, it is built after the things it uses
    // and destroyed before them.
    test_support::TempFolder folder_;
    std::string cookie_;
    std::atomic<std::size_t> proven_{0};
    ScriptedWalletServer node_;
};

// Accepts a payment, with a reason if it has to wait at the node. The txid is a filler that does
// not belong to sample_payment; the hand-over tests look at the reason and not at this id.
WalletReply submitted(std::optional<std::string> waits = std::nullopt) {
    return WalletReply::of(wi::Response(wi::Submitted{std::string(64, 'f'), std::move(waits)}));
}

// The route question, proven request 1, gets a closed connection instead of an answer. Without
// consent to a direct send the hand-over ends there. With consent it goes on over a new
// connection, whose opening info is request 2, and the payment follows.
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
            // The result holds an optional reason inside an outcome that can fail: the first check
            // says the hand-over worked, this one that the program named no reason to wait.
            EXPECT_FALSE(*handed.result);
            // The info answers in this script all say the interface is not public. The flag comes
            // from the user's consent, which stands when the program does not answer the question.
            EXPECT_TRUE(handed.public_flag);
            ASSERT_FALSE(methods.empty());
            EXPECT_EQ(methods.back(), "submit_tx");
        }
    }
}

// The program says it is private when the connection opens and public when asked right before the
// payment. The later answer has to count, or a payment reviewed as going through Tor would leave
// directly.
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
    // The three are the plain opening line, the same request with its proof, and the question
    // about the route. No submit_tx follows them.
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
    // The script answers with a bare x. The quotes are added on this side and mark the words as
    // the other program's.
    EXPECT_EQ(*handed.result, std::optional<std::string>("\"x\""));
    EXPECT_FALSE(handed.public_flag);
    EXPECT_EQ(node.methods(), (std::vector<std::string>{"info", "info", "info", "submit_tx"}));
    // Asking and submitting on one connection means the program that proved itself and named its
    // route is also the one that gets the payment.
    EXPECT_EQ(node.accepted(), 1u) << "checked and handed over on one connection";
}

// A program that cannot prove that it holds this wallet's chain folder gets no payment, whatever
// it answers, and the refusal names the proof that failed; without a cookie nothing is even
// asked.
TEST(SendThreads, HandOverToAProgramThatCannotProveItself) {
    // This folder has a cookie of its own that the program below knows nothing about, so the proof
    // is tried and fails. The other folder stays empty, so there is nothing to prove with.
    test_support::TempFolder with_cookie;
    ASSERT_TRUE(wi::write_owner_cookie(with_cookie.path()));
    test_support::TempFolder without_cookie;
    struct Case {
        std::string name;
        std::optional<std::filesystem::path> folder;
        bool asked;  // whether the program hears anything at all
    };
    // Consent to a direct send is no substitute for the proof: both rounds expect the same
    // refusal.
    for (const bool accept_public : {false, true}) {
        for (const auto& [name, folder, asked] : std::vector<Case>{
                 {"no folder", std::nullopt, false},
                 {"no cookie in the folder", without_cookie.path(), false},
                 {"a cookie it does not know", with_cookie.path(), true},
             }) {
            // Answers like this computer's own node would, but knows no cookie.
            ScriptedWalletServer squatter([](std::string_view line, std::size_t) {
                if (line.find("submit_tx") != std::string_view::npos) return submitted();
                // It offers a nonce, as a real node does on the opening line, but leaves the seal
                // empty on every line. It would even accept a submit_tx, so the payment is held
                // back by the client's check and not by this program.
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
            // Without a cookie the refusal comes before a line is sent. With one, the program has
            // to be asked, since its answer is what shows that the proof is missing.
            EXPECT_EQ(!squatter.lines().empty(), asked) << name;
        }
    }
}

// The link is left unset, as when the node has stopped between review and confirmation. The thread
// function is called directly, so its result is in the state when it returns.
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
    // The lock is taken after the call, because the thread function needs it to store the result.
    // The same order is kept in the tests below.
    auto state = shared->lock();
    const auto* failed = std::get_if<send_job::Failed>(&state->send_job);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, "the node is not running");
    EXPECT_TRUE(state->refresh_requested);
    // A payment that reached no node must leave no record, or its coins would look as if they were
    // in use.
    EXPECT_TRUE(records->lock()->data.payments.empty());
}

// A records store in a folder of its own, as a window opens it.
struct RecordsFolder {
    // Members are initialised in this order: the path needs the folder, and the store is opened
    // from the path. Changing the order would open a store on a path not yet set.
    test_support::TempFolder folder;
    std::filesystem::path path = folder.path() / "wallet.records";
    SharedRecords records = make_shared_records(open());

    // Reads the file afresh on each call, so on_disk shows what was really saved and not what the
    // shared store holds in memory. It throws because a gtest ASSERT cannot be used in a function
    // that returns a value.
    RecordsStore open() const {
        auto store = records_load(path, test_support::funded_wallet().keys);
        if (!store) throw std::runtime_error(store.error().full_text());
        return std::move(*store);
    }
    // The payments in the file, as another window would read it now.
    std::vector<Payment> on_disk() const { return open().data.payments; }
};

bool holds_txid(const std::vector<Payment>& payments, std::string_view txid) {
    return std::any_of(payments.begin(), payments.end(),
                       [&](const Payment& payment) { return payment.txid == txid; });
}

// Input for sending sample_payment through the scripted program, with a record for 1.5 coins.
// Callers add after_handed, and in one test another link, before they move it into the thread
// function.
SendInput running_program_input(RunningCopy& copy, const RecordsFolder& records,
                                const SharedState& shared) {
    SendInput input;
    input.transaction = sample_payment();
    input.details = make_payment_record(input.transaction, "Vto", 150'000'000, 1'700'000'000);
    input.link = test_support::running_program_link(copy.node().text(), copy.folder());
    input.records = records.records;
    input.amount = 150'000'000;
    input.shared = shared;
    return input;
}

// The running program reads the submit_tx line and ends before it answers: the payment may have
// been handed over. It is recorded (before the line went out), the text says so, the form is
// emptied once, and a payment on its coins is refused.
TEST(SendThreads, AHandOverWithoutAnAnswerMayHaveBeenHandedOver) {
    // Requests 0 and 1 are answered and the connection stands, so the payment line goes out as
    // request 2. The close without an answer then leaves both outcomes possible, which is the case
    // under test.
    RunningCopy copy([](const wi::Request&, std::size_t proven) {
        if (proven < 2) return WalletReply::of(wi::Response(info_of(false)));
        return WalletReply::raw_then_close("");
    });
    ScriptedWalletServer& node = copy.node();
    ASSERT_TRUE(node.ok()) << node.error();
    RecordsFolder records;
    const SharedState shared = make_app_shared();
    SendInput input = running_program_input(copy, records, shared);
    // Worked out here because the input, with the transaction in it, is moved away below.
    const std::string txid = hex_encode(transaction_id(input.transaction));
    bool recorded_first = false;
    // The hook reads the file and not the shared store, so it shows that the record had been saved
    // by then. If the window ended at this moment, the next one would still find the payment.
    input.after_handed = [&] { recorded_first = holds_txid(records.on_disk(), txid); };
    send_payment_thread(std::move(input));

    EXPECT_EQ(node.methods(), (std::vector<std::string>{"info", "info", "info", "submit_tx"}));
    EXPECT_TRUE(recorded_first) << "the record is on disk before the payment is handed over";
    EXPECT_TRUE(holds_txid(records.on_disk(), txid));
    auto state = shared->lock();
    const auto* unknown = std::get_if<send_job::HandedUnknown>(&state->send_job);
    ASSERT_NE(unknown, nullptr) << state->send_job.index();
    EXPECT_EQ(unknown->text,
              "The payment of 1.50000000 VRL went to the Vorlen program already running on this "
              "computer, but no answer came back (the node closed the connection). It may have "
              "been handed over: it shows in the history once the network sees it; do not make it "
              "again before then. Transaction " +
                  txid);
    EXPECT_FALSE(unknown->records_error);
    // An unknown outcome lets the user go on with the form and still counts as a result to show.
    EXPECT_TRUE(send_form_editable(state->send_job));
    EXPECT_TRUE(send_job_has_result(state->send_job));
    EXPECT_TRUE(state->refresh_requested);

    std::string address = "Vto";
    std::string amount = "1.5";
    empty_form_after_unknown_hand_over(state->send_job, address, amount);
    EXPECT_EQ(address, "");
    EXPECT_EQ(amount, "");
    // The second call gets the same job, so the job itself has to remember that the form was
    // emptied. Without that, the call would wipe the next address while it is being typed.
    address = "Vnext";
    empty_form_after_unknown_hand_over(state->send_job, address, amount);
    EXPECT_EQ(address, "Vnext") << "emptied once, not while the user types the next payment";

    // Asked 100 seconds after the record's time, well inside the waiting period. The history has
    // no row for the payment, so it still counts as waiting and keeps its coins blocked.
    const std::vector<Payment> waiting =
        waiting_payments(*state, *records.records->lock(), 1'700'000'100);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].txid, txid);
    Transaction again = sample_payment();
    // Another fee makes another transaction id while the key image stays. The refusal must
    // therefore compare coins, since comparing ids would let this second payment through.
    again.fee = 99;
    const std::optional<std::string> refused = waiting_coins_refusal(again, waiting);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused,
              "Nothing was sent: its coins are those of the payment of 1.50000000 VRL to Vto, "
              "which may have been handed over: it shows in the history once the network sees "
              "it; do not make it again before then. Transaction " +
                  txid);
}

// Certain failures: the program refuses the payment, or nothing listens. The record goes again.
TEST(SendThreads, AHandOverThatCertainlyFailedTakesItsRecordOut) {
    // The count of proven requests runs on, so this script is good for one hand-over. The second
    // case below connects to another address and does not use it up.
    RunningCopy refusing([](const wi::Request&, std::size_t proven) {
        if (proven < 2) return WalletReply::of(wi::Response(info_of(false)));
        return WalletReply::of(wi::Response(wi::ErrorAnswer{"output already spent"}));
    });
    ASSERT_TRUE(refusing.node().ok()) << refusing.node().error();
    std::optional<std::uint16_t> closed_port;
    {
        ScriptedWalletServer gone([](std::string_view, std::size_t) { return WalletReply{}; });
        // The server ends with this block, and the number it leaves behind is a port where nothing
        // listens any more.
        closed_port = gone.port();
    }
    struct Case {
        std::string name;
        std::string address;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"refused", refusing.node().text(),
         "the node refused the transaction: \"output already spent\""},
        {"nothing listens", fmt::format("127.0.0.1:{}", *closed_port), "cannot connect to node"},
    };
    for (const Case& c : cases) {
        RecordsFolder records;
        const SharedState shared = make_app_shared();
        SendInput input = running_program_input(refusing, records, shared);
        // The address changes but the folder stays the one with the cookie, so the second case
        // fails on the connection and not for want of a cookie.
        input.link = test_support::running_program_link(c.address, refusing.folder());
        // With consent given, a route question that fails does not end the hand-over, as
        // HandOverWhenInfoFails shows. The error reported is then that of the connection or the
        // payment itself, and not kUnknownRoute.
        input.accept_public = true;
        const std::string txid = hex_encode(transaction_id(input.transaction));
        bool handed = false;
        input.after_handed = [&] { handed = true; };
        send_payment_thread(std::move(input));
        auto state = shared->lock();
        const auto* failed = std::get_if<send_job::Failed>(&state->send_job);
        ASSERT_NE(failed, nullptr) << c.name;
        EXPECT_TRUE(failed->text.starts_with(c.failure)) << c.name << ": " << failed->text;
        // The hook stays silent when the payment was certainly not taken. Together with the test
        // above, where no answer came and it did run, this marks the line between "failed" and
        // "may have been handed over".
        EXPECT_FALSE(handed) << c.name;
        // The record was written before the attempt, so it has to be taken out again both from the
        // file and from the shared store. Left behind, it would have waiting_coins_refusal turn
        // down the user's next try.
        EXPECT_FALSE(holds_txid(records.on_disk(), txid)) << c.name;
        EXPECT_TRUE(records.records->lock()->data.payments.empty()) << c.name;
    }
}

// This computer's node: the record is on disk before the node takes the payment; a payment the
// node refuses (another on the same coin) loses its record, the first keeps its own.
TEST(SendThreads, TheOwnNodeGetsThePaymentAfterItsRecord) {
    test_support::FundedNode funded;
    RecordsFolder records;
    const Transaction first = funded.transfer({1});
    // Both transactions spend coin 1. One unit more in fee is enough to give the second another
    // id.
    const Transaction rival = funded.transfer({1}, first.fee + 1);
    std::vector<std::string> failures;
    // The records are shared by both rounds while the app state is new in each. The second round
    // thus starts with the first payment's record in the file and its coin spent in the node's
    // pool.
    for (const Transaction* tx : {&first, &rival}) {
        const SharedState shared = make_app_shared();
        SendInput input;
        input.transaction = *tx;
        input.details = make_payment_record(*tx, "Vto", 1000, 1'700'000'000);
        input.link = test_support::own_node_link(funded.fixture().shared());
        input.records = records.records;
        input.amount = 1000;
        input.shared = shared;
        const std::string txid = hex_encode(transaction_id(*tx));
        bool recorded_first = false;
        input.after_handed = [&] { recorded_first = holds_txid(records.on_disk(), txid); };
        send_payment_thread(std::move(input));
        auto state = shared->lock();
        if (tx == &first) {
            EXPECT_TRUE(recorded_first);
            ASSERT_TRUE(std::holds_alternative<send_job::Submitted>(state->send_job));
        } else {
            const auto* failed = std::get_if<send_job::Failed>(&state->send_job);
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->text, "output already spent or being spent by a pending transaction");
        }
    }
    const std::vector<Payment> kept = records.on_disk();
    ASSERT_EQ(kept.size(), 1u);
    // Both records had the same id, as they have the same key image. The removal has to go by
    // txid, or the record of the payment that went through would be lost too.
    EXPECT_EQ(kept[0].txid, hex_encode(transaction_id(first)));
}

// A review whose payment would spend a coin of a payment that may still be on its way is
// refused with that reason, before anything is shown for confirmation.
TEST(SendThreads, APaymentOnTheCoinsOfAWaitingOneIsRefused) {
    test_support::FundedNode funded;
    ChainViewPtr view;
    {
        // The chain is locked just while the view is copied out of it, and the lock ends with this
        // block, before the payment is built from the view.
        auto chain = lock_chain(funded.node());
        view = chain_view_from_local_chain(*chain);
    }
    const WalletKeys& keys = test_support::funded_wallet().keys;
    const WalletAddress& to = test_support::funded_payee().address;
    // Built here to learn which coin the thread function will spend: it gets the same keys, view,
    // recipient, amount and fee choice.
    auto built = build_send(keys, *view, to, 150'000'000, 0);
    ASSERT_TRUE(built) << built.error().full_text();
    Payment waiting = *make_payment_record(*built, "Vto", 150'000'000, 1'700'000'000);
    // The record gets a txid that belongs to no real payment, so the refusal can come from the
    // shared coin alone.
    waiting.txid = std::string(64, 'a');

    // The round without a waiting payment shows that the input is fine as it stands. The refusal
    // in the other round is then due to the record.
    for (const bool coin_waits : {false, true}) {
        const SharedState shared = make_app_shared();
        PrepareInput input{"Vto", to, 150'000'000, 0,
                           std::make_shared<const OpenedWallet>(keys), view, shared, {}};
        if (coin_waits) input.waiting = {waiting};
        prepare_payment_thread(input);
        auto state = shared->lock();
        if (!coin_waits) {
            EXPECT_TRUE(std::holds_alternative<send_job::Prepared>(state->send_job));
            continue;
        }
        const auto* failed = std::get_if<send_job::Failed>(&state->send_job);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->text, waiting_coins_refusal(*built, {waiting}));
        EXPECT_TRUE(failed->text.starts_with("Nothing was sent: its coins are those of the "
                                             "payment of 1.50000000 VRL to Vto, which may have"));
    }
}

// ---- The records beside the node: waiting payments, the own payments recorded at open, and
// the reload after another window wrote the file.
constexpr std::uint64_t kRecordedAt = 1'700'000'000;

// A record made of one repeated hex digit. The id ends in 1 so that it differs from the txid, and
// code that mixes up the two fields fails these tests. `fill` has to be a hex digit, since
// decode_row_id reads both fields.
Payment recorded(char fill, std::uint64_t time) {
    return Payment{.txid = std::string(64, fill),
                   .id = std::string(63, fill) + "1",
                   .to = "Vto",
                   .amount = 5,
                   .fee = 1,
                   .time = time};
}

// Five records, of which the history hides one and age another. The history is matched by the
// record's id, the key image, and not by its txid.
TEST(PaymentRecords, WaitingPaymentsAreTheRecentOnesTheHistoryDoesNotShow) {
    AppShared shared;
    RecordsStore store;
    const Payment in_history = recorded('a', kRecordedAt - 60);
    const Payment fresh = recorded('b', kRecordedAt - 60);
    // One second inside the limit. The next record is exactly kWaitingRecordSeconds old and no
    // longer waits, so the limit itself is excluded.
    const Payment last_second = recorded('c', kRecordedAt - kWaitingRecordSeconds + 1);
    const Payment too_old = recorded('d', kRecordedAt - kWaitingRecordSeconds);
    // A record from an hour ahead, as after the clock was set back. An unsigned age would wrap and
    // look very old, and its coins would be released; it has to count as waiting.
    const Payment from_the_future = recorded('e', kRecordedAt + 3600);
    store.data.payments = {in_history, fresh, last_second, too_old, from_the_future};
    HistoryRow sent;
    sent.kind = kHistorySent;
    sent.id = *decode_row_id(in_history.id);
    shared.history = {sent};
    const std::vector<Payment> waiting = waiting_payments(shared, store, kRecordedAt);
    ASSERT_EQ(waiting.size(), 3u);
    // The list comes back in the reverse of the stored order and is not sorted by time:
    // last_second was stored after fresh and comes before it, although it is much older.
    EXPECT_EQ(waiting[0], from_the_future);
    EXPECT_EQ(waiting[1], last_second);
    EXPECT_EQ(waiting[2], fresh);
}

TEST(PaymentRecords, APaymentTheOwnNodeGaveUpNoLongerWaits) {
    test_support::FundedNode funded;
    AppShared shared;
    shared.chain_link = test_support::own_node_link(funded.fixture().shared());
    RecordsStore store;
    const Payment given_up = recorded('a', kRecordedAt - 60);
    store.data.payments = {given_up, recorded('b', kRecordedAt - 60)};
    // The node keeps the payments it gave up by transaction id, so the txid is decoded here and
    // not the id. The second record is just as recent and stays, which shows that giving up one
    // payment frees that one alone.
    funded.node().relay.lock()->given_up.insert(*decode_row_id(given_up.txid));
    const std::vector<Payment> waiting = waiting_payments(shared, store, kRecordedAt);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].txid, std::string(64, 'b'));
}

// A transaction with two inputs, tried against records that match neither of them and then one
// that matches the second. Looking at the first input alone would miss the shared coin.
TEST(PaymentRecords, OnlyAPaymentOnAWaitingCoinIsRefused) {
    Transaction tx;
    TxInput first;
    first.key_image.fill(0x22);
    TxInput second;
    second.key_image.fill(0x33);
    tx.inputs = {first, second};
    Payment waiting = recorded('f', kRecordedAt);
    EXPECT_FALSE(waiting_coins_refusal(tx, {waiting}));
    waiting.id = hex_encode(second.key_image);
    // A record made at open has no recipient, and the text then leaves out the "to" part instead
    // of showing an empty name.
    waiting.to = "";
    // The first record in the list matches nothing, so the search has to go on past it and name
    // the one that does. Its amount of 5 units is shown as 0.00000005.
    EXPECT_EQ(waiting_coins_refusal(tx, {recorded('a', kRecordedAt), waiting}),
              "Nothing was sent: its coins are those of the payment of 0.00000005 VRL, which may "
              "have been handed over: it shows in the history once the network sees it; do not "
              "make it again before then. Transaction " +
                  waiting.txid);
}

struct OwnPool {
    // The order matters as in RecordsFolder: `records` is opened from `folder`, which has to exist
    // by then.
    test_support::FundedNode funded;
    test_support::TempFolder folder;
    SharedRecords records = make_shared_records(open());

    RecordsStore open() {
        auto store =
            records_load(folder.path() / "wallet.records", test_support::funded_wallet().keys);
        if (!store) throw std::runtime_error(store.error().full_text());
        return std::move(*store);
    }
    // The chain lock ends when this returns, so settle can hand the node and the finished view to
    // settle_records_at_open without still holding it.
    ChainViewPtr view() {
        auto chain = lock_chain(funded.node());
        return chain_view_from_local_chain(*chain);
    }
    // Does what a window does at open, at the fixed time kRecordedAt, and reports how many records
    // were added and removed.
    RecordsSettled settle(const WalletKeys& keys) {
        return settle_records_at_open(funded.node(), keys, *view(), *records, kRecordedAt);
    }
    std::size_t record(const WalletKeys& keys) { return settle(keys).added; }
};

// The window that made these payments ended before it recorded them: at open each gets its
// record once, with what it paid, its fee, its first coin as id, and no recipient.
TEST(PaymentRecords, AtOpenTheOwnPaymentsOfThePoolWithoutARecordGetOne) {
    OwnPool pool;
    // Pays 70,000 units to the payee, so that the amount in the new record can be told from a
    // default. The payment goes to the pool without a record, like one whose window ended too
    // early.
    const Transaction first = pool.funded.transfer({1}, std::nullopt,
                                                   test_support::funded_payee().address, 70'000);
    const Transaction second = pool.funded.transfer({2});
    for (const Transaction* tx : {&first, &second}) {
        auto submitted = submit_own_transaction(pool.funded.node(), *tx);
        ASSERT_TRUE(submitted) << submitted.error().full_text();
    }
    // The second has its record already.
    ASSERT_TRUE(records_add_payment(*pool.records->lock(),
                                    Payment{.txid = hex_encode(transaction_id(second)),
                                            .id = hex_encode(second.inputs[0].key_image),
                                            .to = "Vto",
                                            .amount = 1000,
                                            .fee = second.fee,
                                            .time = 1}));

    // The payee's wallet receives the 70,000 but spends no coin of these payments, so they are not
    // its own. This runs first, while the missing record is still missing, so the 0 means
    // something.
    EXPECT_EQ(pool.record(test_support::funded_payee().keys), 0u)
        << "a wallet whose coins they do not spend records nothing";
    EXPECT_EQ(pool.record(test_support::funded_wallet().keys), 1u);
    const std::vector<Payment> payments = pool.open().data.payments;
    ASSERT_EQ(payments.size(), 2u);
    // The new record follows the existing one. Its time is that of the opening, since the pool
    // payment's own time is not known to the wallet, and the recipient is empty for the same
    // reason.
    EXPECT_EQ(payments[1], (Payment{.txid = hex_encode(transaction_id(first)),
                                    .id = hex_encode(first.inputs[0].key_image),
                                    .to = "",
                                    .amount = 70'000,
                                    .fee = first.fee,
                                    .time = kRecordedAt}));
    // A second opening finds both records and adds nothing, so a wallet opened many times does not
    // collect copies.
    EXPECT_EQ(pool.record(test_support::funded_wallet().keys), 0u);
    EXPECT_EQ(pool.open().data.payments.size(), 2u);
    // With no recipient the details line has just the fee to show.
    EXPECT_EQ(details_text(&payments[1], first.fee).text,
              fmt::format("fee {}", format_amount(first.fee)));
}

// The window ended after it wrote a record and before the node took the payment: at open the
// record goes. Records of payments the node holds, of coins the pool spends and older ones stay.
TEST(PaymentRecords, AtOpenARecordOfAPaymentTheNodeNeverTookGoes) {
    OwnPool pool;
    const Transaction held = pool.funded.transfer({1});
    const Transaction never = pool.funded.transfer({2});
    // Spends the same coin as `held` under another id. The node does not hold this payment, but
    // its pool does spend the coin.
    const Transaction rival = pool.funded.transfer({1}, held.fee + 1);
    auto submitted = submit_own_transaction(pool.funded.node(), held);
    ASSERT_TRUE(submitted) << submitted.error().full_text();
    const auto record_of = [](const Transaction& tx, std::uint64_t time) {
        return Payment{.txid = hex_encode(transaction_id(tx)),
                       .id = hex_encode(tx.inputs[0].key_image),
                       .to = "Vto",
                       .amount = 1000,
                       .fee = tx.fee,
                       .time = time};
    };
    const Payment kept_held = record_of(held, kRecordedAt - 10);
    const Payment gone = record_of(never, kRecordedAt - 10);
    // The same transaction as `gone`, with just the time changed to exactly the waiting limit. One
    // of the two stays and the other goes, so it is the age that decides here.
    const Payment kept_old = record_of(never, kRecordedAt - kWaitingRecordSeconds);
    const Payment kept_rival = record_of(rival, kRecordedAt - 10);
    // Added oldest first. The final comparison relies on this order and shows that the removal
    // leaves the others in place.
    for (const Payment& payment : {kept_old, kept_held, gone, kept_rival})
        ASSERT_TRUE(records_add_payment(*pool.records->lock(), payment));
    const RecordsSettled settled = pool.settle(test_support::funded_wallet().keys);
    // One record goes: it is recent, the node does not hold its payment, and no pool transaction
    // spends its coin. The other three each fail one of these conditions.
    EXPECT_EQ(settled.removed, 1u);
    EXPECT_EQ(settled.added, 0u);
    EXPECT_EQ(pool.open().data.payments, (std::vector<Payment>{kept_old, kept_held, kept_rival}));
}

// Another window saved a note: this one reads it at its next frame. A draft that still showed the
// old note follows; one the user changed, or is editing, stays.
TEST(PaymentRecords, AWindowTakesWhatAnotherWroteAndKeepsWhatItsUserTyped) {
    test_support::TempFolder folder;
    const std::filesystem::path path = folder.path() / "wallet.records";
    const WalletKeys& keys = test_support::funded_wallet().keys;
    // Opens the same file twice, once for the other window and once for the app, so that the two
    // stores share nothing but the file.
    auto load = [&] {
        auto store = records_load(path, keys);
        if (!store) throw std::runtime_error(store.error().full_text());
        return std::move(*store);
    };
    Bytes32 followed{};
    followed.fill(1);
    Bytes32 typed = followed;
    typed[0] = 2;
    Bytes32 editing = followed;
    editing[0] = 3;
    RecordsStore other = load();
    // The old notes are saved before the app opens its store, so both windows start from the same
    // state.
    for (const Bytes32& id : {followed, typed, editing})
        ASSERT_TRUE(records_set_note(other, id, "old"));

    WalletApp app(Network::Regtest);
    app.session.emplace();
    app.session->records = make_shared_records(load());
    app.overview_tab.note_drafts[followed] = "old";
    // This draft already differs from the saved note, which is how text typed by the user is
    // recognised. The other two still show the old note, and one of them is protected only by
    // being marked as under edit.
    app.overview_tab.note_drafts[typed] = "the user's";
    app.overview_tab.note_drafts[editing] = "old";
    app.overview_tab.history_table.editing_note = editing;
    // Runs once with the file unchanged, to show that a reload by itself does not touch the
    // drafts.
    reload_records(app);
    EXPECT_EQ(app.overview_tab.note_drafts[followed], "old") << "nothing changed yet";

    for (const Bytes32& id : {followed, typed, editing})
        ASSERT_TRUE(records_set_note(other, id, "new"));
    ASSERT_TRUE(records_add_payment(other, recorded('a', kRecordedAt)));
    // The lock lasts for this statement. Holding it in a variable would keep the store locked
    // while reload_records needs it.
    const std::uint64_t generation = app.session->records->lock()->generation;
    reload_records(app);
    EXPECT_EQ(app.overview_tab.note_drafts[followed], "new");
    EXPECT_EQ(app.overview_tab.note_drafts[typed], "the user's");
    // The draft equals the old note, just like `followed`, but its row is being edited, so the
    // text must not change under the user's hands.
    EXPECT_EQ(app.overview_tab.note_drafts[editing], "old");
    auto store = app.session->records->lock();
    EXPECT_GT(store->generation, generation);
    EXPECT_EQ(store->data.payments.size(), 1u);
    // Keeping a draft does not keep the store back: it has taken the new note for this row too.
    // The generation has grown, so the change can be noticed.
    EXPECT_EQ(records_note(*store, editing), "new");
}

// Anything sent makes it a success, worded for one or for several payments. With nothing sent, a
// missing outbound peer is named first, then a list that cannot be saved, and then the general
// text.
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

// The advice grows with the evidence. It is the short one until the route has been awaited for 180
// seconds, or whenever the user set the route. After that the Tor in use decides between the
// second and the third.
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
        // A new state per row, so that a wait or a Tor kind from one row cannot change the advice
        // of the next.
        AppShared shared;
        shared.tor_route_wait = c.wait;
        shared.own_route_setting = c.own_route_setting;
        shared.tor_in_use = c.tor_in_use;
        const std::string text = without_tor_dialog_text(shared);
        EXPECT_TRUE(text.starts_with("Without Tor, the nodes a payment first reaches")) << text;
        // The first two texts begin alike, so the start would not tell them apart. The first ends
        // at "do not help." and the second goes on, which the check on the ending does see.
        EXPECT_TRUE(text.ends_with(" " + c.advice)) << text;
        EXPECT_EQ(text.find("privacy coin"), std::string::npos);
    }
    // Builds the expected sentence around the route name, the one part that varies between the
    // three checks.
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
    // A Tor that failed to start is still named as a route beside I2P, in line with what
    // waiting_until_text says for the same two fields.
    shared.tor_failed = true;
    EXPECT_EQ(without_tor_route_line(shared), line("Tor or I2P"));
}

}  // namespace
}  // namespace vorlen::app
