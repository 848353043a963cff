// Writes and loads wallet files from the command line, so that an independent implementation can
// check the file format against this one. A test program: it prints secrets.
//   wallet_file_tool create <path> <password>   new wallet; prints its entropy and address
//   wallet_file_tool keys <entropy hex>         prints the address and secrets of a seed
//   wallet_file_tool load <path> <password>     prints what the file holds, or the error
#include <cstdio>
#include <string>
#include <string_view>

#include "hex.hpp"
#include "keys.hpp"
#include "wallet_file.hpp"

namespace {

using namespace vorlen;

void print_keys(const WalletKeys& keys) {
    std::printf("seed %s\n", keys.seed ? hex_encode(*keys.seed).c_str() : "none");
    std::printf("spend %s\n", hex_encode(keys.spend.encode()).c_str());
    std::printf("view %s\n", hex_encode(keys.view.encode()).c_str());
    std::printf("address %s\n", address_text(public_keys_from_secrets(keys)).c_str());
}

int refuse(const Error& error) {
    std::fprintf(stderr, "%s\n", error.full_text().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "create" && argc == 4) {
        auto keys = create_wallet_file(argv[2], as_bytes(argv[3]));
        if (!keys) return refuse(keys.error());
        print_keys(*keys);
        return 0;
    }
    if (command == "keys" && argc == 3) {
        auto entropy = hex_decode(argv[2]);
        if (!entropy) return refuse(entropy.error());
        if (entropy->size() != kSeedBytes) return refuse(Error("the entropy must be 32 bytes"));
        print_keys(keys_from_seed_entropy(
            std::span<const std::uint8_t, kSeedBytes>(entropy->data(), kSeedBytes)));
        return 0;
    }
    if (command == "load" && argc == 4) {
        auto keys = load_wallet_file(argv[2], as_bytes(argv[3]));
        if (!keys) return refuse(keys.error());
        print_keys(*keys);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: wallet_file_tool create <path> <password> | keys <entropy hex> | "
                 "load <path> <password>\n");
    return 2;
}
