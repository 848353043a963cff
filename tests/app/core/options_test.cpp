/*
 * Checks how the program turns its arguments, its environment variables and a small file in the
 * data folder into settings. Most tests are tables: each row goes through one call, usually with
 * its own argument list, so it does not depend on the list that set_program_arguments stores for
 * the whole process. Where an option has both sources, the argument is looked at first and the
 * variable only stands in for a missing one. ScopedEnv and TemporaryHome objects must stay alive
 * while the calls under test run, because variables and the data folder's place are taken from the
 * environment they set up.
 */
#include "app/core/options.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/command_line.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace vorlen::app {
namespace {

using test_support::ScopedEnv;
using test_support::TemporaryHome;

using test_support::read_text;
using test_support::write_text;


TEST(Options, ProgramArgumentsAreReplacedAsAWhole) {
    const char* argv[] = {"w", "--regtest", "--proxy", "1.2.3.4:5"};
    // The array has no closing null pointer, so the count must match its four entries.
    set_program_arguments(4, argv);
    EXPECT_TRUE(has_flag("--regtest"));
    EXPECT_TRUE(has_flag("w"));  // argument 0 counts
    EXPECT_EQ(option_value("--proxy", "VORLEN_TEST_UNSET_VARIABLE"), "1.2.3.4:5");
    set_program_arguments(std::vector<std::string>{"w"});
    EXPECT_FALSE(has_flag("--regtest"));
    EXPECT_EQ(program_arguments().size(), 1u);
}

// The option name must match a whole argument, case included, and the argument after the first
// match is taken as it is, even when it is empty or looks like a flag. Only when no value follows
// does the environment variable count.
TEST(Options, OptionValueTakesTheFirstOccurrenceWhateverFollowsIt) {
    const ScopedEnv variable("VORLEN_TEST_OPTION", "from the environment");
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> want;
    };
    // In the first row "--x" stands at positions 1 and 3; the first one decides, so the result is
    // "a" and "b" is ignored.
    for (const auto& [args, want] : std::vector<Case>{
             {{"w", "--x", "a", "--x", "b"}, "a"},
             {{"w", "--x", "--regtest"}, "--regtest"},
             {{"w", "--x", ""}, ""},
             {{"w", "--x"}, "from the environment"},  // the last argument has no value
             {{"w", "--x=a"}, "from the environment"},
             {{"w", "--X", "a"}, "from the environment"},
         }) {
        EXPECT_EQ(option_value("--x", "VORLEN_TEST_OPTION", args), want) << args.back();
    }
    // The byte 0xff never occurs in UTF-8, so this value cannot be valid text. It counts as no
    // value at all, which gives nullopt instead of the raw byte.
    const ScopedEnv invalid("VORLEN_TEST_OPTION", "\xff");
    EXPECT_EQ(option_value("--x", "VORLEN_TEST_OPTION", std::vector<std::string>{"w"}),
              std::nullopt);
}

// There are three outcomes: an address, no address given (a success holding an empty optional),
// and a refusal with a message. A row with neither address nor error expects the middle one.
TEST(Options, SocketAddressOptions) {
    struct Case {
        std::vector<std::string> args;
        // None differs from an empty string here: with none the option is simply not given, while
        // "" is a value and is refused as a bad address.
        std::optional<std::string> variable;
        std::optional<std::string> address;  // taken
        std::optional<std::string> error;    // refused
    };
    for (const auto& [args, variable, address, error] : std::vector<Case>{
             {{"w", "--proxy"}, "127.0.0.1:9050", "127.0.0.1:9050", {}},
             {{"w", "--proxy=1.2.3.4:5"}, {}, {}, {}},
             {{"w"}, {}, {}, {}},
             {{"w", "--proxy", "--regtest"},
              {},
              {},
              "--proxy needs an address like 127.0.0.1:9150, not --regtest"},
             {{"w"}, "", {}, "--proxy needs an address like 127.0.0.1:9150, not "},
             {{"w", "--proxy", "host:9050"},
              {},
              {},
              "--proxy needs an address like 127.0.0.1:9150, not host:9050"},
             {{"w", "--proxy", "[::1]:9050"}, {}, "[::1]:9050", {}},
             {{"w", "--proxy", "1.2.3.4:5"}, "[::1]:1", "1.2.3.4:5", {}},
         }) {
        SCOPED_TRACE(args.back());
        const ScopedEnv env("VORLEN_PROXY", variable);
        auto got = read_socket_addr_option("--proxy", "VORLEN_PROXY", args);
        if (error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().full_text(), *error);
            // A refused result holds no value, so the checks below, which look inside it, must be
            // skipped.
            continue;
        }
        ASSERT_TRUE(got) << got.error().full_text();
        if (address) {
            // The outer result says whether reading succeeded, the inner optional whether an
            // address was given. Both must hold before the double dereference on the next line.
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->to_string(), *address);
        } else {
            EXPECT_FALSE(got->has_value());
        }
    }
    // The refused value still counts as the flag it looks like.
    EXPECT_TRUE(has_flag("--regtest", std::vector<std::string>{"w", "--proxy", "--regtest"}));
}

// Unlike read_socket_addr_option, socket_addr_option reads the stored argument list and ends the
// process with status 1 on a bad address. The braces run in the child, so the list set there does
// not change the parent's, while the report file it writes is on disk for the parent to read.
TEST(Options, ABadProxyEndsTheProgramWithTheFatalReport) {
    // A forked child without a new start, so that it shares the test's HOME.
    GTEST_FLAG_SET(death_test_style, "fast");
    const TemporaryHome home;
    EXPECT_EXIT(
        {
            set_program_arguments(std::vector<std::string>{"w", "--i2p-proxy", "host:1"});
            socket_addr_option("--i2p-proxy", "VORLEN_I2P_PROXY");
        },
        testing::ExitedWithCode(1),
        "--i2p-proxy needs an address like 127.0.0.1:9150, not host:1\n");
    // The file holds the same message as the error output, but without the final line feed.
    EXPECT_EQ(read_text(home.vorlen() / "vorlen-wallet-error.txt"),
              "--i2p-proxy needs an address like 127.0.0.1:9150, not host:1");
}

// An address without a port gets the network's own: 24080 for Main, 44080 for Test, 34080 for
// Regtest. Blanks at the ends are trimmed first, and any blank left inside is refused.
TEST(Options, PeerAddresses) {
    struct Case {
        std::string text;
        Network network;
        std::string want;  // the address, or the refusal
    };
    const std::string empty = "Type the other computer's IP address, e.g. 192.168.1.20";
    const std::string spaces = "An address has no spaces.";
    // A tail after the colon is a port only if it is a number up to 65535. "host:70000" is over
    // that, so the whole text is taken as a host containing a colon, put in brackets and given the
    // default port: "[host:70000]:24080". A plus sign is accepted before digits but not alone. The
    // ideographic space U+3000 is trimmed like an ASCII blank, and the no-break space U+00A0
    // counts as a space inside.
    for (const auto& [text, network, want] : std::vector<Case>{
             {" 1.2.3.4 ", Network::Main, "1.2.3.4:24080"},
             {"::1", Network::Test, "[::1]:44080"},
             {"[::1]", Network::Regtest, "[::1]:34080"},
             {"1.2.3.4:99", Network::Main, "1.2.3.4:99"},
             {"[::1]:99", Network::Main, "[::1]:99"},
             {"host:+80", Network::Main, "host:+80"},
             {"host:65535", Network::Main, "host:65535"},
             {"host:70000", Network::Main, "[host:70000]:24080"},
             {"h:8a", Network::Main, "[h:8a]:24080"},
             {"host:+", Network::Main, "[host:+]:24080"},
             {"host", Network::Test, "host:44080"},
             {"", Network::Main, empty},
             {" \t\n", Network::Main, empty},
             {"\u3000", Network::Main, empty},
             {"a b", Network::Main, spaces},
             {"a\u00A0b", Network::Main, spaces},
         }) {
        auto got = parse_peer_address(text, network);
        EXPECT_EQ(got ? *got : got.error().full_text(), want) << text;
        // Addresses and refusals share one column, so the line above alone would accept a refusal
        // text returned as an address. This check tells the two apart.
        EXPECT_EQ(got.has_value(), want != empty && want != spaces) << text;
    }
}

// Text of more than 14 characters keeps its first six and last six around three dots. The limit
// counts characters, not bytes: 14 times "é" is 28 bytes in UTF-8 and still stays whole, and a cut
// never splits a character.
TEST(Options, ShortenMiddleCountsCharacters) {
    const auto times = [](std::string_view unit, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += unit;
        return text;
    };
    EXPECT_EQ(shorten_middle("abcdefghijklmno"), "abcdef...jklmno");
    EXPECT_EQ(shorten_middle(times("é", 15)), times("é", 6) + "..." + times("é", 6));
    EXPECT_EQ(shorten_middle(times("é", 14)), times("é", 14));
    EXPECT_EQ(shorten_middle(times("é", 16)), times("é", 6) + "..." + times("é", 6));
    // These are 24 characters: the first six are "ab" and four "€", the last six four "€" and
    // "cd".
    EXPECT_EQ(shorten_middle("ab" + times("€", 20) + "cd"),
              "ab" + times("€", 4) + "..." + times("€", 4) + "cd");
    EXPECT_EQ(shorten_middle(""), "");
}

TEST(Options, ProcessorCountIsAtLeastOne) { EXPECT_GE(processor_count(), 1u); }

TEST(Options, DefaultWalletFileIsInTheMainDataFolder) {
    const TemporaryHome home;
    EXPECT_EQ(default_wallet_path(), home.vorlen() / "wallet.json");
}

// Only the exact word "testnet", once trimmed, selects Test. Any other text, a missing file or one
// over the size limit falls back to Main.
TEST(NetworkChoice, ReadsTheChoiceFile) {
    const TemporaryHome home;
    const std::filesystem::path file = home.vorlen() / "wallet-app-network.txt";
    struct Case {
        std::optional<std::string> text;  // none: no file
        Network want;
    };
    // The last row is 7 + 71680 = 71687 bytes and would trim down to "testnet" if it were read, so
    // Main as the answer shows that the size alone rules it out.
    for (const auto& [text, want] : std::vector<Case>{
             {" testnet\n", Network::Test},
             {"testnet", Network::Test},
             {"Testnet", Network::Main},
             {"testnets", Network::Main},
             {"test", Network::Main},
             {"main", Network::Main},
             {std::nullopt, Network::Main},
             {"testnet" + std::string(70 * 1024, ' '), Network::Main},  // over the limit
         }) {
        // The previous row's file has to go, or the row without a file would read it. Removing a
        // file that does not exist is no error here.
        std::filesystem::remove(file);
        if (text) write_text(file, *text);
        EXPECT_EQ(read_network_choice(), want) << text.value_or("(none)").substr(0, 20);
        EXPECT_EQ(chosen_network(std::vector<std::string>{"w"}), want);
    }
    write_text(file, "testnet");
    // The flag wins over the file, which says testnet at this point.
    EXPECT_EQ(chosen_network(std::vector<std::string>{"w", "--regtest"}), Network::Regtest);
}

TEST(NetworkChoice, AFifoOrAFolderIsNeverWaitedFor) {
    const TemporaryHome home;
    const std::filesystem::path file = home.vorlen() / "wallet-app-network.txt";
    // mkfifo does not make parent folders, so the data folder has to exist first.
    std::filesystem::create_directories(home.vorlen());
    // Nobody ever writes to it: a read that waited would never return.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(read_network_choice(), Network::Main);
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_EQ(read_network_choice(), Network::Main);
}

TEST(NetworkChoice, WritesMainOrTestnetAndLeavesItForTheTestChain) {
    const TemporaryHome home;
    const std::filesystem::path file = home.vorlen() / "wallet-app-network.txt";
    write_network_choice(Network::Main);  // the folder is made
    EXPECT_EQ(read_text(file), "main");
    write_network_choice(Network::Test);
    EXPECT_EQ(read_text(file), "testnet");
    EXPECT_EQ(read_network_choice(), Network::Test);
    // Regtest is never recorded: the earlier choice stays in the file, so a later start without
    // the flag still finds testnet.
    write_network_choice(Network::Regtest);
    EXPECT_EQ(read_text(file), "testnet");
}

// With a plain file where the data folder belongs, nothing can be created below it. The write
// gives up silently, leaves that file as it was, and the next read falls back to Main.
TEST(NetworkChoice, ADataFolderThatIsAFileIsNoError) {
    const TemporaryHome home;
    write_text(home.vorlen(), "not a folder");
    write_network_choice(Network::Test);
    EXPECT_EQ(read_text(home.vorlen()), "not a folder");
    EXPECT_EQ(read_network_choice(), Network::Main);
}

// "--lan" wins over "--no-lan", and either one wins over the network's default, which is on for
// Test and off for Main and Regtest.
TEST(Options, LanDiscovery) {
    struct Case {
        std::vector<std::string> args;
        Network network;
        bool want;
    };
    for (const auto& [args, network, want] : std::vector<Case>{
             {{"w", "--lan", "--no-lan"}, Network::Regtest, true},
             {{"w"}, Network::Test, true},
             {{"w", "--no-lan"}, Network::Test, false},
             {{"w"}, Network::Main, false},
             {{"w"}, Network::Regtest, false},
             {{"w", "--lan"}, Network::Main, true},
         }) {
        EXPECT_EQ(lan_discovery_on(network, args), want)
            << args.size() << " arguments, network " << static_cast<int>(network);
    }
}

// An option that takes a value consumes the next argument unseen, so in {"--proxy", "--help"} the
// second is the proxy's value and the program runs. Help outranks version, and an unknown argument
// is refused even beside "--help". Bare words and empty arguments are refused too.
TEST(WalletCommandLine, EachArgumentIsAnOptionOrTheValueAfterOne) {
    struct Case {
        std::vector<std::string> args;
        std::optional<WalletAsk> ask;  // none: refused
    };
    for (const auto& [args, ask] : std::vector<Case>{
             {{"w"}, WalletAsk::Run},
             {{"w", "--regtest", "--no-lan", "--peer", "127.0.0.1:1", "--peer", "b"},
              WalletAsk::Run},
             {{"w", "--proxy", "--regtest"}, WalletAsk::Run},  // the value, checked later
             {{"w", "--proxy", "--help"}, WalletAsk::Run},
             {{"w", "--proxy"}, WalletAsk::Run},  // its variable counts then
             {{"w", "--tor-bridges", "auto", "--tor-bridge", "obfs4 1.2.3.4:5 AB", "--tor-pt",
               "obfs4=/usr/bin/lyrebird", "--ton-api", "https://x", "--bootstrap", "none",
               "--i2p-proxy", "127.0.0.1:4447", "--lan", "--no-tor"},
              WalletAsk::Run},
             {{"w", "--version"}, WalletAsk::Version},
             {{"w", "--version", "--regtest", "--help"}, WalletAsk::Help},
             {{"w", "--lan-discovery"}, std::nullopt},
             {{"w", "--help", "--Regtest"}, std::nullopt},
             {{"w", "--proxy=127.0.0.1:9050"}, std::nullopt},
             {{"w", "-h"}, std::nullopt},
             {{"w", "wallet.json"}, std::nullopt},
             {{"w", ""}, std::nullopt},
         }) {
        const Result<WalletAsk> got = check_wallet_arguments(args);
        EXPECT_EQ(got.has_value(), ask.has_value()) << args.back();
        if (got && ask) {
            EXPECT_EQ(*got, *ask) << args.back();
        } else if (!got) {
            // The message names the refused argument, and the test takes it from args.back(), so a
            // row that expects a refusal must have the offending argument last.
            EXPECT_EQ(got.error().message(),
                      "unknown option " + args.back() + "; vorlen-wallet --help lists the options");
        }
    }
}

TEST(WalletCommandLine, HelpListsTheOptionsItTakes) {
    const std::string_view help = wallet_help_text();
    EXPECT_TRUE(help.ends_with("\n"));
    // Each match starts at a line feed followed by two spaces, so the option begins at + 3 and
    // runs to the next space or line feed. With a match at 10, "--lan" fills 13 to 17, end is 18
    // and the length is 18 - 10 - 3 = 5. The increment moves past the match so that the search
    // goes on.
    for (std::size_t at = 0; (at = help.find("\n  --", at)) != std::string_view::npos; ++at) {
        const std::size_t end = help.find_first_of(" \n", at + 3);
        const std::string option(help.substr(at + 3, end - at - 3));
        // An option that needs a value passes here without one, since a missing value is not
        // refused at this stage.
        EXPECT_TRUE(check_wallet_arguments(std::vector<std::string>{"w", option})) << option;
    }
    EXPECT_EQ(version_text("vorlen"), "vorlen 0.9.0\n");
}

}  // namespace
}  // namespace vorlen::app
