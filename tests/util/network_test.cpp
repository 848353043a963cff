/*
 * Checks how the data folder is chosen from the environment and the network. Each case puts its
 * own HOME and USERPROFILE in place through EnvVar objects, asks data_dir for the path and
 * compares it as text, after which the old values come back.
 */
#include "util/network.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vorlen {
namespace {

// Sets or unsets one environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~EnvVar() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataDir, FollowsHomeThenUserProfileThenCurrentFolder) {
    struct Case {
        std::optional<std::string> home, profile;
        Network network;
        std::string_view want;
    };
    // An empty HOME still counts as set: with "" and "/p" the result is the relative
    // ".vorlen/regtest", not a path under /p.
    for (const auto& [home, profile, network, want] : std::initializer_list<Case>{
             {"/home/u", std::nullopt, Network::Main, "/home/u/.vorlen"},
             {"/home/u", std::nullopt, Network::Test, "/home/u/.vorlen/testnet"},
             {"/home/u", std::nullopt, Network::Regtest, "/home/u/.vorlen/regtest"},
             {"", "/p", Network::Regtest, ".vorlen/regtest"},
             {std::nullopt, "/p", Network::Main, "/p/.vorlen"},
             {std::nullopt, std::nullopt, Network::Main, "./.vorlen"},
         }) {
        EnvVar h("HOME", home);
        EnvVar p("USERPROFILE", profile);
        EXPECT_EQ(data_dir(network).string(), want) << want;
    }
}

}  // namespace
}  // namespace vorlen
