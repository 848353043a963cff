/*
 * Checks how the choice to go without Tor is read from a small text file in the data folder, and
 * how it becomes a flag that holds for the whole run. The first test calls the reader directly,
 * which looks at the file anew each time. The second goes through the flag, which takes the
 * command line or the file at its first use and then keeps its answer. That answer is shared by
 * the process, so it has to be forgotten before each new start is played.
 */
#include "app/core/tor_choices.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/options.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace vorlen::app {
namespace {

using test_support::TemporaryHome;

using test_support::write_text;

TEST(TorChoices, TheNoTorFileSaysExactlyYes) {
    const TemporaryHome home;
    const std::filesystem::path file = home.vorlen() / "wallet-app-no-tor.txt";
    EXPECT_EQ(no_tor_file_path(), file);
    struct Case {
        std::optional<std::string> text;  // none: no file
        bool want;
    };
    // White space around the word is ignored, but case and spelling count. Whatever is not a plain
    // yes reads as no.
    for (const auto& [text, want] : std::vector<Case>{
             {"yes", true},
             {"yes\n", true},
             {" yes \n", true},
             {"Yes", false},
             {"yess", false},
             {"no", false},
             {"", false},
             {std::nullopt, false},
             {"yes" + std::string(100 * 1024, ' '), false},  // over the limit
         }) {
        // Clears the previous case's text, so that the case without a text really finds no file.
        std::filesystem::remove(file);
        if (text) write_text(file, *text);
        EXPECT_EQ(read_no_tor_file(), want) << text.value_or("(none)").substr(0, 10);
    }
    std::filesystem::remove(file);
    // A folder in the file's place cannot be read as text and counts as no.
    std::filesystem::create_directory(file);
    EXPECT_FALSE(read_no_tor_file());
    std::filesystem::remove(file);
    // Nobody ever writes to it: a read that waited would never return.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(read_no_tor_file());
}

#ifdef VORLEN_TEST_HOOKS
TEST(TorChoices, TheFlagIsDecidedOnceByTheOptionOrTheFile) {
    const TemporaryHome home;
    const std::filesystem::path file = home.vorlen() / "wallet-app-no-tor.txt";
    forget_no_tor_flag_for_tests();
    set_program_arguments(std::vector<std::string>{"w", "--no-tor"});
    EXPECT_TRUE(no_tor_flag());  // no file

    forget_no_tor_flag_for_tests();
    set_program_arguments(std::vector<std::string>{"w"});
    EXPECT_FALSE(no_tor_flag());
    write_text(file, "yes");
    EXPECT_FALSE(no_tor_flag());  // a later change waits for the next start

    forget_no_tor_flag_for_tests();
    EXPECT_TRUE(no_tor_flag());
    std::filesystem::remove(file);
    EXPECT_TRUE(no_tor_flag());
    // Leaves no decision behind for a later test in this process.
    forget_no_tor_flag_for_tests();
}
#endif

}  // namespace
}  // namespace vorlen::app
