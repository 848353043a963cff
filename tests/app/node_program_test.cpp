// The node program vorlen as the user starts it: its options, its stop by a signal or the end of
// standard input, and its refusals, each with exit code 1 and a line "vorlen: ...".
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/chain_open.hpp"
#include "net/socket.hpp"
#include "support/node_program.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::NodeProgram;

// Runs the node as a separate process and judges it from outside, by its exit code, its output and
// error text, and what it leaves on disk. Each test passes a command line to run(), waits for an
// exit code, and reads the errors after that. Tests that need a working node call wait_ready()
// before they read its addresses, signal it, close its input or start a rival. GoogleTest builds a
// new fixture for every test, so folders and run numbers are not shared between tests.
class NodeProgramTest : public testing::Test {
  protected:
    test_support::TemporaryHome home_;  // so that no default folder is the user's
    test_support::TempFolder folder_{test_support::fast_temp_base()};
    test_support::TempFolder logs_;
    // Only the path is formed here and the folder is not created, so tests can take its existence
    // as a sign that the program opened something. It must stay declared after folder_, since
    // members are initialised in that order.
    std::filesystem::path dir_ = folder_.path() / "chain";
    // Numbers the runs within one test, from 0, because they all share logs_: the first program
    // gets 0, the second 1.
    int runs_ = 0;

    NodeProgram run(std::vector<std::string> arguments) {
        return NodeProgram(std::move(arguments), logs_.path(), runs_++);
    }
};

TEST_F(NodeProgramTest, HelpListsEachOptionAndAnUnknownOneIsNamed) {
    auto help = run({"--help"});
    EXPECT_EQ(help.exit_code(30s), 0) << help.errors();
    const std::string text = help.output();
    for (const char* option :
         {"--testnet", "--regtest", "--dir", "--listen", "--wallet-interface", "--peer", "--proxy",
          "--i2p-proxy", "--lan", "--no-lan", "--no-tor", "--mine", "--threads", "--quiet",
          "--stop-on-eof", "--help"}) {
        // The line break and two spaces before the name, and the space after it, make this match
        // an option's own entry. Without them "--lan" would also be found inside "--no-lan".
        EXPECT_NE(text.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    }
    // This begins with the real option --lan, so it also shows that a longer word is not accepted
    // by its prefix.
    auto unknown = run({"--regtest", "--lan-discovery"});
    EXPECT_EQ(unknown.exit_code(30s), 1);
    const std::string errors = unknown.errors();
    EXPECT_TRUE(errors.starts_with("vorlen: ")) << errors;
    EXPECT_NE(errors.find("--lan-discovery"), std::string::npos) << errors;
    EXPECT_NE(errors.find("--help"), std::string::npos) << errors;
}

TEST_F(NodeProgramTest, VersionIsPrintedAndNothingIsOpened) {
    auto version = run({"--regtest", "--version", "--dir", dir_.string()});
    EXPECT_EQ(version.exit_code(30s), 0) << version.errors();
    EXPECT_EQ(version.output(), "vorlen 0.9.0\n");
    EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(NodeProgramTest, RefusesBadOptionsBeforeOpeningAnything) {
    struct Case {
        std::vector<std::string> arguments;
        // A part of the expected message, which may stand anywhere in the error text.
        std::string error;
    };
    for (const auto& [arguments, error] : std::vector<Case>{
             {{"--testnet", "--regtest"}, "--testnet and --regtest"},
             {{"--regtest", "--proxy", "host:9050"},
              "--proxy needs an address like 127.0.0.1:9150, not host:9050"},
             {{"--regtest", "--listen", "127.0.0.1"},
              "--listen needs an address like 127.0.0.1:9150, not 127.0.0.1"},
             {{"--regtest", "--peer", "a b"}, "An address has no spaces."},
             {{"--regtest", "--threads", "0"}, "--threads"},
             {{"--regtest", "--mine", "nonsense"}, "--mine"},
             {{"--regtest", "--dir"}, "--dir needs a value"},
         }) {
        std::vector<std::string> with_dir = arguments;
        // The case that ends in a bare --dir must stay as it is, because anything added after it
        // would be taken as its value.
        if (with_dir.back() != "--dir") with_dir.insert(with_dir.end(), {"--dir", dir_.string()});
        auto program = run(with_dir);
        EXPECT_EQ(program.exit_code(30s), 1) << arguments.back();
        const std::string errors = program.errors();
        EXPECT_TRUE(errors.starts_with("vorlen: ")) << errors;
        EXPECT_NE(errors.find(error), std::string::npos) << errors;
        EXPECT_FALSE(std::filesystem::exists(dir_)) << arguments.back();
    }
}

TEST_F(NodeProgramTest, SigintStopsItWithExitZeroAndTheFolderOpensAgain) {
    auto node = run(NodeProgram::regtest_arguments(dir_));
    ASSERT_NO_THROW(node.wait_ready()) << node.errors();
    EXPECT_EQ(node.p2p_address().ip(), IpAddress::loopback_v4());
    EXPECT_NE(node.p2p_address().port(), 0);
    EXPECT_EQ(node.wallet_address().ip(), IpAddress::loopback_v4());
    EXPECT_NE(node.wallet_address().port(), 0);
    node.signal(SIGINT);
    EXPECT_EQ(node.exit_code(10s), 0) << node.errors();
    // Opened only after exit_code() has returned, as a running node keeps the folder locked.
    auto again = open_chain_folder(dir_, Network::Regtest);
    EXPECT_TRUE(again) << again.error().full_text();
}

TEST_F(NodeProgramTest, TheEndOfInputStopsItWhenAskedTo) {
    auto node = run(NodeProgram::regtest_arguments(dir_));
    ASSERT_NO_THROW(node.wait_ready()) << node.errors();
    node.close_input();
    EXPECT_EQ(node.exit_code(10s), 0) << node.errors();
}

TEST_F(NodeProgramTest, ASecondCopyOnTheFolderExitsWithTheLockError) {
    auto first = run(NodeProgram::regtest_arguments(dir_));
    ASSERT_NO_THROW(first.wait_ready()) << first.errors();
    // Started only once the first is ready; earlier, either of the two could win the lock.
    auto second = run(NodeProgram::regtest_arguments(dir_));
    EXPECT_EQ(second.exit_code(30s), 1);
    const std::string errors = second.errors();
    EXPECT_TRUE(errors.starts_with("vorlen: ")) << errors;
    EXPECT_NE(errors.find("is in use by another Vorlen program"), std::string::npos) << errors;
    first.signal(SIGTERM);
    EXPECT_EQ(first.exit_code(10s), 0) << first.errors();
}

TEST_F(NodeProgramTest, AnAddressThatDoesNotBindFailsWithoutFallingBack) {
    // Port 0 lets the system pick a free port. The listener lives to the end of the test, so that
    // port stays taken for both options.
    auto taken = TcpListener::bind(SocketAddress(IpAddress::loopback_v4(), 0));
    ASSERT_TRUE(taken) << taken.error().full_text();
    const std::string address = taken->local_address()->to_string();
    for (const char* option : {"--listen", "--wallet-interface"}) {
        std::vector<std::string> arguments = {"--regtest", "--stop-on-eof", "--quiet", option,
                                              address, "--dir", dir_.string()};
        // The other listener on a port of its own.
        arguments.push_back(option == std::string("--listen") ? "--wallet-interface" : "--listen");
        // Port 0 cannot collide, so the only bind expected to fail is that of the option under
        // test.
        arguments.push_back("127.0.0.1:0");
        auto program = run(arguments);
        EXPECT_EQ(program.exit_code(30s), 1) << option;
        const std::string errors = program.errors();
        EXPECT_TRUE(errors.starts_with("vorlen: ")) << errors;
        EXPECT_NE(errors.find(address), std::string::npos) << errors;
    }
}

}  // namespace
}  // namespace vorlen
