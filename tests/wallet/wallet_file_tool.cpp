// Writes and loads wallet files from the command line, so that an independent implementation can
// check the file format against this one. A test program: it prints secrets.
//   wallet_file_tool create <path> <password>   new wallet; prints its entropy and address
//   wallet_file_tool keys <entropy hex>         prints the address and secrets of a seed
//   wallet_file_tool load <path> <password>     prints what the file holds, or the error
//   wallet_file_tool records-write <path> <spend hex> <txid> <id> <to> <amount> <fee> <time>
//                    [<row id hex> <note>]...   a records file with one payment and the notes
//   wallet_file_tool records-read <path> <spend hex>  prints the decrypted body, or the error
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ledger/keys.hpp"
#include "util/hex.hpp"
#include "wallet/records.hpp"
#include "wallet/wallet_file.hpp"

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

Result<std::uint64_t> number(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*text == '\0' || *end != '\0') return fail("not a number: {}", text);
    return static_cast<std::uint64_t>(value);
}

int write_records(int argc, char** argv) {
    auto keys = keys_from_spend_key_hex(argv[3]);
    if (!keys) return refuse(keys.error());
    auto store = records_load(argv[2], *keys);
    if (!store) return refuse(store.error());
    auto amount = number(argv[7]);
    auto fee = number(argv[8]);
    auto time = number(argv[9]);
    if (!amount || !fee || !time) return refuse(Error("amount, fee and time must be numbers"));
    for (int i = 10; i + 1 < argc; i += 2) {
        auto id = hex_decode(argv[i]);
        if (!id || id->size() != 32) return refuse(Error("a row id must be 64 hex digits"));
        auto set = records_set_note(*store, std::span<const std::uint8_t, 32>(id->data(), 32),
                                    argv[i + 1]);
        if (!set) return refuse(set.error());
    }
    auto added = records_add_payment(
        *store, Payment{argv[4], argv[5], argv[6], *amount, *fee, *time});
    if (!added) return refuse(added.error());
    return 0;
}

int read_records(const char* path, const char* spend_hex) {
    auto keys = keys_from_spend_key_hex(spend_hex);
    if (!keys) return refuse(keys.error());
    auto store = records_load(path, *keys);
    if (!store) return refuse(store.error());
    const SecretText body = write_records_body(store->data);
    std::fwrite(body.data(), 1, body.size(), stdout);
    return 0;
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
    if (command == "records-write" && argc >= 10 && argc % 2 == 0) return write_records(argc, argv);
    if (command == "records-read" && argc == 4) return read_records(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: wallet_file_tool create <path> <password> | keys <entropy hex> | "
                 "load <path> <password> | records-write <path> <spend hex> <txid> <id> <to> "
                 "<amount> <fee> <time> [<row id hex> <note>]... | records-read <path> "
                 "<spend hex>\n");
    return 2;
}
