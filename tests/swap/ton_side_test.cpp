// Reads of the swap contract from scripted sources, and the parts of the TON side that need no
// network.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/group.hpp"
#include "swap/ton_side.hpp"
#include "ton/api.hpp"
#include "ton/cell.hpp"
#include "ton/coins.hpp"
#include "ton/contract.hpp"
#include "util/hex.hpp"

namespace vorlen::swap {
namespace {

using ton::AccountState;
using ton::CellBuilder;
using ton::CellRef;
using ton::Coins;
using ton::ContractAccount;
using ton::SwapContractParams;
using ton::TonAddress;

// Stands in for a network source. A test sets the public answers before the read, and the recorded
// arguments afterwards show which addresses were asked for and how often.
class ScriptedSource final : public ton::ContractSource {
public:
    explicit ScriptedSource(std::string name) : name_(std::move(name)) {}

    std::string source_name() const override { return name_; }
    Result<ContractAccount> contract_account(const TonAddress& address) const override {
        asked_accounts.push_back(address);
        return account;
    }
    Result<Coins> contract_jetton_balance(const TonAddress& jetton_wallet) const override {
        asked_jetton_wallets.push_back(jetton_wallet);
        return jetton_balance;
    }

    // The default account holds no contract, which is what the "both none" case below relies on.
    Result<ContractAccount> account = ContractAccount{};
    Result<Coins> jetton_balance = Coins{0};
    // These two are mutable because the interface methods are const but still have to record their
    // calls.
    mutable std::vector<TonAddress> asked_accounts;
    mutable std::vector<TonAddress> asked_jetton_wallets;

private:
    std::string name_;
};

// Gives a fixed address for each salt, and two different salts differ in every byte. With salt
// 0x21 the first bytes are 0x21, 0x26 and 0x2f. The largest i * 7 is 217, so nothing is cut off
// before the XOR.
TonAddress address_of(std::uint8_t salt) {
    TonAddress address;
    for (std::size_t i = 0; i < 32; ++i) address.account_id[i] = static_cast<std::uint8_t>(salt ^ (i * 7));
    return address;
}

// A valid set of terms without a jetton master. The points are small multiples of the base point,
// so they are real encodings, and timeout1 lies before timeout2, as building a message requires.
SwapContractParams gram_params() {
    SwapContractParams p;
    p.seller_point = mul_base(Scalar::from_u64(7)).encode();
    p.buyer_point = mul_base(Scalar::from_u64(11)).encode();
    p.amount = 1'000'000'000;
    p.timeout1 = 1'800'001'000;
    p.timeout2 = 1'800'002'000;
    p.buyer = address_of(0x21);
    p.seller = address_of(0x42);
    return p;
}

// Differs from gram_params only in the amount and the jetton master. That is enough to give
// another terms cell, so one set also serves as "other terms" for the other.
SwapContractParams usdt_params() {
    SwapContractParams p = gram_params();
    p.amount = 5'000'000;
    p.usdt_master = ton::usdt_master_address(true);
    return p;
}

// Takes the terms cell from the data the production code builds, so the tests don't repeat its
// layout. The result is dereferenced unchecked, so the parameters must be valid.
CellRef terms_of(const SwapContractParams& params) { return (*ton::swap_contract_data(params))->refs()[0]; }

// A data root as the contract writes it, with the fields chosen by the test.
CellRef data_root(const SwapContractParams& params, unsigned stage, const Bytes32& secret_big_endian,
                  const std::optional<TonAddress>& jetton_wallet) {
    // The order of the stores is the layout the reader expects: 8 bits of stage, 32 bytes of
    // secret, the jetton wallet or none, then the terms as the only reference. EXPECT is used
    // because ASSERT can't appear in a function that returns a value.
    CellBuilder root;
    EXPECT_TRUE(root.store_uint(stage, 8));
    EXPECT_TRUE(root.store_bytes(secret_big_endian));
    EXPECT_TRUE(root.store_address(jetton_wallet));
    EXPECT_TRUE(root.store_ref(terms_of(params)));
    return *root.build();
}

// Scalar::encode puts the lowest byte first, while the contract field has the highest byte first.
// The scalar 7 has its 7 in byte 0 before this call and in byte 31 after it.
Bytes32 big_endian(const Bytes32& little) {
    Bytes32 out{};
    std::reverse_copy(little.begin(), little.end(), out.begin());
    return out;
}

// TwoSourcesMustAgree writes the default balance out again in the view it expects, so the two
// numbers have to change together.
ContractAccount active(CellRef data, Coins balance = 1'049'000'000) {
    return ContractAccount{balance, AccountState::Active, std::move(data)};
}

// On success this gives a text that matches none of the expected errors, so one comparison covers
// both a wrong error and an unexpected success. It doesn't tell an absent contract from a present
// one.
std::string text_of(const Result<std::optional<ContractView>>& read) {
    return read ? std::string("a read") : read.error().full_text();
}

TEST(SwapContractRead, AccountsThatAreNotActiveHoldNoContract) {
    const auto params = gram_params();
    for (AccountState state : {AccountState::Uninit, AccountState::Frozen}) {
        ScriptedSource source("source A");
        // The data is valid for these parameters and the balance isn't zero, so the state alone
        // must lead to the answer "no contract".
        source.account = ContractAccount{5, state, *ton::swap_contract_data(params)};
        auto read = read_swap_contract(source, params);
        ASSERT_TRUE(read) << text_of(read);
        EXPECT_FALSE(read->has_value()) << static_cast<int>(state);
        // One request, at the address derived from the parameters: the terms alone decide where
        // the contract is looked for.
        ASSERT_EQ(source.asked_accounts.size(), 1u);
        EXPECT_EQ(source.asked_accounts[0], *ton::swap_contract_address(params));
    }
}

TEST(SwapContractRead, ErrorsNameTheSourceAndTheFault) {
    const auto params = gram_params();
    auto other_amount = params;
    // A difference of one unit already changes the terms cell, so the account must be refused.
    other_amount.amount += 1;
    // All the bit fields are there and only the reference is missing. The reader must report this
    // as other terms, not as a cell that can't be read.
    CellBuilder without_refs;
    ASSERT_TRUE(without_refs.store_uint(0, 8));
    ASSERT_TRUE(without_refs.store_bytes(Bytes32{}));
    ASSERT_TRUE(without_refs.store_address(std::nullopt));
    CellBuilder short_root;
    // After the 8 bits of stage only 92 bits are left, too few for the 256 of the secret. The
    // terms reference is right, so the read gets as far as running out of bits.
    ASSERT_TRUE(short_root.store_uint(0, 100));
    ASSERT_TRUE(short_root.store_ref(terms_of(params)));
    // The group order ℓ with its lowest byte first. Valid scalars lie below ℓ, so this is the
    // smallest value that must be refused.
    Bytes32 order_le = bytes32_from_vec(*hex_decode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"));

    struct Case {
        std::string name;
        ContractAccount account;
        std::string error;
    };
    // Each account has one fault, so each error can come from one check only. The secret of 2^256
    // - 1 needs no byte reversal, since all its bytes are equal.
    const std::vector<Case> cases{
        {"active without data", ContractAccount{5, AccountState::Active, nullptr},
         "source A shows the swap contract without data"},
        {"amount + 1", active(*ton::swap_contract_data(other_amount)),
         "source A shows other terms in the contract at the swap's address"},
        {"root without references", active(*without_refs.build()),
         "source A shows other terms in the contract at the swap's address"},
        {"stage 4", active(data_root(params, 4, Bytes32{}, std::nullopt)),
         "the swap contract is in an unknown stage 4"},
        {"secret ℓ", active(data_root(params, 2, big_endian(order_le), std::nullopt)),
         "the contract holds a bad secret"},
        {"secret 2^256 - 1", active(data_root(params, 2, bytes32_from_vec(*hex_decode(std::string(64, 'f'))), std::nullopt)),
         "the contract holds a bad secret"},
        {"root of 100 bits", active(*short_root.build()), "the cell has no more bits"},
    };
    for (const auto& c : cases) {
        ScriptedSource source("source A");
        source.account = c.account;
        EXPECT_EQ(text_of(read_swap_contract(source, params)), c.error) << c.name;
    }
}

TEST(SwapContractRead, SecretFieldIsABigEndianScalar) {
    const auto params = gram_params();
    // The product is about 117 bits long, below the group order, so it isn't reduced. It fills 15
    // bytes with varied values and leaves the upper 17 zero, so a missing or doubled byte reversal
    // can't go unnoticed.
    const Scalar s = Scalar::from_u64(0x0102030405060708) * Scalar::from_u64(0x1112131415161718) +
                     Scalar::from_u64(99);
    const Bytes32 s_le = s.encode();
    ScriptedSource source("source A");

    // An all-zero field means that no secret has been revealed. It must come back as no value, not
    // as the scalar zero.
    source.account = active(data_root(params, 0, Bytes32{}, std::nullopt));
    auto none = read_swap_contract(source, params);
    // Two layers are checked here: the read succeeded, and it found a contract.
    ASSERT_TRUE(none && none->has_value()) << text_of(none);
    EXPECT_FALSE((*none)->secret.has_value());

    source.account = active(data_root(params, 2, big_endian(s_le), std::nullopt), 12345);
    auto revealed = read_swap_contract(source, params);
    ASSERT_TRUE(revealed && revealed->has_value()) << text_of(revealed);
    ASSERT_TRUE((*revealed)->secret.has_value());
    // The view hands the secret back with its lowest byte first, the same form that Scalar::encode
    // gives.
    EXPECT_EQ(*(*revealed)->secret, s_le);
    EXPECT_EQ((*revealed)->stage, 2);
    EXPECT_TRUE((*revealed)->balance == 12345);
}

// Without a wallet address in its data, a USDT contract can't have its jetton balance read, so the
// view says the wallet isn't known. GRAM needs no such wallet and therefore counts as known
// without one.
TEST(SwapContractRead, JettonWalletDecidesWhatIsKnown) {
    const TonAddress jetton_wallet = address_of(0x77);
    struct Case {
        std::string name;
        SwapContractParams params;
        std::optional<TonAddress> wallet_in_data;
        bool known;
        Coins jetton_balance;
        std::size_t jetton_reads;
    };
    for (const auto& c : std::vector<Case>{
             {"USDT without a jetton wallet", usdt_params(), std::nullopt, false, 0, 0},
             {"USDT with a jetton wallet", usdt_params(), jetton_wallet, true, 5'000'000, 1},
             {"GRAM", gram_params(), std::nullopt, true, 0, 0},
         }) {
        ScriptedSource source("source A");
        // The source would answer 5'000'000 in every case, so a zero in the view shows that the
        // balance was not asked for.
        source.jetton_balance = Coins{5'000'000};
        source.account = active(data_root(c.params, 0, Bytes32{}, c.wallet_in_data));
        auto read = read_swap_contract(source, c.params);
        ASSERT_TRUE(read && read->has_value()) << c.name << ": " << text_of(read);
        EXPECT_EQ((*read)->jetton_wallet_known, c.known) << c.name;
        EXPECT_TRUE((*read)->jetton_balance == c.jetton_balance) << c.name;
        EXPECT_EQ(source.asked_jetton_wallets.size(), c.jetton_reads) << c.name;
        if (c.jetton_reads == 1) {
            EXPECT_EQ(source.asked_jetton_wallets[0], jetton_wallet) << c.name;
        }
    }

    // A failed balance read must fail the whole read. Reporting zero instead would look like a
    // contract that has not been paid.
    ScriptedSource failing("source A");
    failing.account = active(data_root(usdt_params(), 0, Bytes32{}, jetton_wallet));
    failing.jetton_balance = fail("jetton wallet unreachable");
    EXPECT_EQ(text_of(read_swap_contract(failing, usdt_params())), "jetton wallet unreachable");
}

TEST(SwapContractRead, TwoSourcesMustAgree) {
    const auto params = gram_params();
    const CellRef open = data_root(params, 0, Bytes32{}, std::nullopt);
    // This root and the next have the same stage and terms and differ only in the secret, so a
    // comparison that left the secret out would let them pass as equal.
    const CellRef claimed = data_root(params, 2, big_endian(Scalar::from_u64(7).encode()), std::nullopt);
    const CellRef claimed_other = data_root(params, 2, big_endian(Scalar::from_u64(8).encode()), std::nullopt);
    const std::string disagree =
        "source A and source B disagree about the swap contract: nothing is done until they agree";

    // An empty error marks a case that must succeed. Together with an empty view it means both
    // sources agree that there is no contract.
    struct Case {
        std::string name;
        Result<ContractAccount> a;
        Result<ContractAccount> b;
        std::optional<ContractView> view;  // when the read succeeds
        std::string error;
    };
    // The fields not set here keep their defaults, which must match an open GRAM contract: stage
    // 0, no secret and no jetton balance.
    ContractView open_view;
    open_view.balance = 1'049'000'000;
    open_view.jetton_wallet_known = true;
    // A difference of one unit in the balance is already a disagreement. In the last case source B
    // is named twice, once by the wrapper around the read and once by the error inside it.
    const std::vector<Case> cases{
        {"both none", ContractAccount{}, ContractAccount{}, std::nullopt, ""},
        {"equal", active(open), active(open), open_view, ""},
        {"balance only", active(open), active(open, 1'049'000'001), std::nullopt, disagree},
        {"secret only", active(claimed), active(claimed_other), std::nullopt, disagree},
        {"none and active", ContractAccount{}, active(open), std::nullopt, disagree},
        {"first fails", std::unexpected(Error("timed out")), active(open), std::nullopt,
         "reading the swap contract from source A: timed out"},
        {"second fails", active(open), std::unexpected(Error("timed out")), std::nullopt,
         "reading the swap contract from source B: timed out"},
        {"second shows other terms", active(open), active(*ton::swap_contract_data(usdt_params())),
         std::nullopt,
         "reading the swap contract from source B: source B shows other terms in the contract at the "
         "swap's address"},
    };
    for (const auto& c : cases) {
        ScriptedSource a("source A"), b("source B");
        a.account = c.a;
        b.account = c.b;
        auto read = read_swap_contract_both(a, b, params);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.name << ": " << text_of(read);
            EXPECT_EQ(*read, c.view) << c.name;
        } else {
            EXPECT_EQ(text_of(read), c.error) << c.name;
        }
    }
}

// On TON an account's address is the hash of its state init. The code and data in a deploying
// message must therefore be the ones the destination was derived from, which the two hash
// comparisons check.
TEST(SwapContractMessage, CarriesTheStateInitOnlyWhenAsked) {
    const auto params = usdt_params();
    const CellRef body = ton::swap_ready_body(5);
    auto deploy = swap_contract_message(params, 200'000'000, false, true, nullptr);
    ASSERT_TRUE(deploy) << deploy.error().full_text();
    EXPECT_EQ(deploy->dest, *ton::swap_contract_address(params));
    ASSERT_TRUE(deploy->state_init.has_value());
    EXPECT_EQ(deploy->state_init->code->hash(), ton::swap_contract_code()->hash());
    EXPECT_EQ(deploy->state_init->data->hash(), (*ton::swap_contract_data(params))->hash());
    EXPECT_EQ(deploy->body, nullptr);
    EXPECT_FALSE(deploy->bounce);

    // The third argument sets the bounce flag and the fourth asks for the state init. This call
    // swaps both compared with the deploy above, so mixing them up would show.
    auto call = swap_contract_message(params, 50'000'000, true, false, body);
    ASSERT_TRUE(call);
    EXPECT_FALSE(call->state_init.has_value());
    EXPECT_EQ(call->body, body);
    EXPECT_TRUE(call->bounce);
    EXPECT_TRUE(call->value == 50'000'000);

    // Equal timeouts leave no time between the two deadlines. The parameters are refused even
    // though this message would carry no state init.
    auto bad = params;
    bad.timeout2 = bad.timeout1;
    EXPECT_FALSE(swap_contract_message(bad, 1, true, false, body));
}

TEST(SwapBytes32, OnlyExactlyThirtyTwoBytes) {
    Bytes bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5);
    const Bytes32 got = bytes32_from_vec(bytes);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
    // The empty vector and the sizes just below and just above 32 must all throw, with nothing
    // padded or cut off.
    for (std::size_t size : {0u, 31u, 33u}) {
        // A wrong size is a programming error here, so it throws instead of giving a Result. An
        // exception of another type would leave this block, and gtest would report it as a
        // failure.
        try {
            (void)bytes32_from_vec(Bytes(size));
            ADD_FAILURE() << size << " bytes taken";
        } catch (const std::logic_error& e) {
            EXPECT_NE(std::string(e.what()).find("32 bytes"), std::string::npos) << size;
        }
    }
}

TEST(TonSideCreate, MainNetworkNeedsTwoSources) {
    // Creating the side opens no connection, so an address where nothing needs to listen is
    // enough.
    const SocketAddress nowhere(IpAddress::loopback_v4(), 9);
    auto rpc = ton::TonRpcClient::with_urls(nowhere, {"https://jsonrpc.ton.test/api/v2/jsonRPC"});
    ton::TonKeys keys;
    keys.testnet = false;
    auto side = TonSide::create(rpc, nullptr, keys);
    ASSERT_FALSE(side);
    EXPECT_EQ(side.error().full_text(),
              "on the main network the swap contract must be read from two independent sources");

    // The same null second source is accepted on the test network, which shows that the refusal
    // depends on the network and not on the null pointer alone.
    keys.testnet = true;
    EXPECT_TRUE(TonSide::create(rpc, nullptr, keys));
    keys.testnet = false;
    auto rest = ton::TonRestClient::with_base_url(nowhere, "https://rest.ton.test");
    EXPECT_TRUE(TonSide::create(rpc, rest, keys));
}

}  // namespace
}  // namespace vorlen::swap
