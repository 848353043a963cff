// The swap contract as the program carries it (build/swap.json), run in @ton/sandbox.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { Address, beginCell, contractAddress, toNano } = require("@ton/core");
const { internal } = require("@ton/sandbox");
const layout = require("./swap-layout.js");
const jetton = require("./jetton/jetton.js");
const { testnetUsdtMaster, basePointTimes, txOn, exitCode, succeeded, accountData, createChain, rawOutMessage, bodyIsRef } =
    require("./sandbox.js");

const T0 = 1_800_000_000;
const T1 = T0 + 1000;
const T2 = T0 + 2000;
const SELLER_SECRET = 7n;
const BUYER_SECRET = 11n;
const GRAM_AMOUNT = toNano("2");
const USDT_AMOUNT = 5_000_000n;
const CALL_VALUE = toNano("0.05");

// A GRAM swap deployed by the buyer at T0, or a USDT swap (`usdt`) on the test network's master:
// with `note` the deploy carries the deposit note, and with `fund` the buyer then sends the USDT.
async function swap({ usdt = false, note = usdt, fund = note } = {}) {
    const bc = await createChain(T0);
    const buyer = await bc.treasury("buyer");
    const seller = await bc.treasury("seller");
    const other = await bc.treasury("third party");
    if (usdt) await jetton.placeMaster(bc, testnetUsdtMaster);
    const params = {
        sellerPoint: await basePointTimes(bc, SELLER_SECRET),
        buyerPoint: await basePointTimes(bc, BUYER_SECRET),
        amount: usdt ? USDT_AMOUNT : GRAM_AMOUNT,
        timeout1: T1,
        timeout2: T2,
        buyer: buyer.address,
        seller: seller.address,
        master: usdt ? testnetUsdtMaster : null,
    };
    const code = layout.swapCode();
    const data = layout.swapData(params);
    const address = contractAddress(0, { code, data });
    const deploy = await buyer.send({
        to: address,
        value: usdt ? toNano("0.2") : GRAM_AMOUNT,
        init: { code, data },
        bounce: false,
        body: note ? layout.depositBody(0x1234n) : undefined,
    });
    const s = { bc, buyer, seller, other, params, address, code, data, deploy };
    if (fund) {
        await jetton.mint(bc, testnetUsdtMaster, buyer.address, USDT_AMOUNT * 3n, other.address);
        await sendUsdt(s, USDT_AMOUNT);
    }
    return s;
}

// The buyer's jetton transfer of `amount` to the contract, as the engine sends it.
async function sendUsdt(s, amount) {
    const buyerWallet = await jetton.jettonWalletAddress(s.buyer.address, testnetUsdtMaster);
    return s.buyer.send({
        to: buyerWallet,
        value: toNano("0.1"),
        body: jetton.transferBody({ amount, destination: s.address, response: s.buyer.address, forwardAmount: 1n }),
    });
}

// A message to the contract from any address, forged the way the chain would deliver it.
async function toContract(s, { from = s.other.address, body, value = CALL_VALUE, bounced = false }) {
    const result = await s.bc.sendMessage(internal({ from, to: s.address, value, body, bounced, bounce: true }));
    return { result, tx: txOn(result, s.address) };
}

const claim = (secret, queryId = 1n) => layout.claimBody(secret, queryId);
const refund = (secret, queryId = 1n) => layout.refundBody(secret, queryId);
const ready = () => layout.readyBody(1n);

async function root(s) {
    return layout.readSwapData(await accountData(s.bc, s.address));
}

async function balanceOf(s, address) {
    return (await s.bc.getContract(address)).balance;
}

async function makeReady(s) {
    const { tx } = await toContract(s, { from: s.buyer.address, body: ready() });
    assert.ok(succeeded(tx), `set ready: exit ${exitCode(tx)}`);
}

// Refused with `code`, and nothing changed.
async function assertRefused(s, message, code, label) {
    const before = await accountData(s.bc, s.address);
    const { tx } = await toContract(s, message);
    assert.equal(exitCode(tx), code, label);
    // Only the chain's bounce of the refused message goes out.
    assert.equal(tx.description.actionPhase, undefined, label);
    assert.ok((await accountData(s.bc, s.address)).equals(before), label);
}

// Accepted, no message sent, data unchanged.
async function assertIgnored(s, message, label) {
    const before = await accountData(s.bc, s.address);
    const { tx } = await toContract(s, message);
    assert.ok(succeeded(tx), `${label}: exit ${exitCode(tx)}`);
    assert.equal(tx.outMessagesCount, 0, label);
    assert.ok((await accountData(s.bc, s.address)).equals(before), label);
    return tx;
}

// The one GRAM payout of `tx`: to `winner`, not bounceable, empty body, the whole balance.
async function assertGramPayout(s, tx, winner) {
    assert.ok(succeeded(tx), `exit ${exitCode(tx)}`);
    assert.equal(tx.outMessagesCount, 1);
    assert.equal(tx.outActions.length, 1);
    assert.equal(tx.outActions[0].mode, 128);
    const message = tx.outMessages.get(0);
    assert.ok(message.info.dest.equals(winner));
    assert.equal(message.info.bounce, false);
    assert.equal(message.body.bits.length, 0);
    assert.equal(message.body.refs.length, 0);
    assert.equal(await balanceOf(s, s.address), 0n);
}

test("deploy with the StateInit and GRAM: active, stage 0, the data as built", async () => {
    const s = await swap();
    assert.ok(succeeded(txOn(s.deploy, s.address)));
    const contract = await s.bc.getContract(s.address);
    assert.equal(contract.accountState.type, "active");
    assert.ok(contract.accountState.state.code.equals(s.code));
    assert.ok(contract.accountState.state.data.equals(s.data));
    assert.equal((await root(s)).stage, 0);
});

test("the built file's code hash is the one it names, and the get-method id is that of \"swap\"", async () => {
    const code = layout.swapCode();
    const fs = require("fs");
    const built = JSON.parse(fs.readFileSync(require("path").join(__dirname, "..", "build", "swap.json"), "utf8"));
    assert.match(built.codeHashHex, /^[0-9A-F]{64}$/);
    assert.equal(code.hash().toString("hex").toUpperCase(), built.codeHashHex);
    // FunC's id of a named get-method: CRC-16/XMODEM of the name, plus 0x10000.
    let crc = 0;
    for (const byte of Buffer.from("swap")) {
        crc ^= byte << 8;
        for (let i = 0; i < 8; i++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
    }
    assert.equal(crc + 0x10000, 115389);
});

test("points come from the TVM's base-point multiplication as in the Ristretto255 tables", async () => {
    const bc = await createChain(T0);
    const table = [
        [1n, "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76"],
        [2n, "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919"],
        [3n, "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259"],
    ];
    for (const [x, hex] of table) assert.equal((await basePointTimes(bc, x)).toString("hex"), hex, `${x}`);
});

test("set ready: only the buyer, only while open, no deadline", async () => {
    const s = await swap();
    await makeReady(s);
    assert.equal((await root(s)).stage, 1);
    await assertRefused(s, { body: ready() }, 101, "third party at stage 1: the sender is checked first");
    await assertRefused(s, { from: s.buyer.address, body: ready() }, 102, "buyer at stage 1");

    const late = await swap();
    late.bc.now = T2 + 5;
    await makeReady(late);
    assert.equal((await root(late)).stage, 1);
});

test("claim: refusals in their order", async () => {
    const claimed = await swap();
    await makeReady(claimed);
    assert.ok(succeeded((await toContract(claimed, { body: claim(SELLER_SECRET) })).tx));
    claimed.bc.now = T2 + 1;
    await assertRefused(claimed, { body: claim(SELLER_SECRET) }, 103, "stage 2 after timeout2");
    await assertRefused(claimed, { body: refund(BUYER_SECRET) }, 103, "refund at stage 2");

    const refunded = await swap();
    refunded.bc.now = T2 + 1;
    assert.ok(succeeded((await toContract(refunded, { body: refund(BUYER_SECRET) })).tx));
    await assertRefused(refunded, { body: claim(SELLER_SECRET) }, 103, "stage 3 after timeout2");
    await assertRefused(refunded, { body: refund(BUYER_SECRET) }, 103, "second refund");

    const open = await swap();
    open.bc.now = T1 - 1;
    await assertRefused(open, { body: claim(BUYER_SECRET) }, 105, "open before timeout1, wrong secret");
    open.bc.now = T2;
    await assertRefused(open, { body: claim(BUYER_SECRET) }, 106, "open at timeout2, wrong secret");
    await assertRefused(open, { body: claim(SELLER_SECRET) }, 106, "open at timeout2");
});

test("claim with a secret that does not give the seller's point", async () => {
    const s = await swap();
    s.bc.now = T1;
    for (const [label, secret] of [
        ["the buyer's secret", BUYER_SECRET],
        ["zero", 0n],
        ["the right secret plus the group order", SELLER_SECRET + layout.groupOrder],
        ["the group order", layout.groupOrder],
    ]) {
        await assertRefused(s, { body: claim(secret) }, 108, label);
    }
});

test("claim pays the seller: when ready before timeout1, when open from timeout1, until timeout2", async () => {
    const cases = [
        { label: "ready before timeout1", ready: true, now: T0 + 1 },
        { label: "open at timeout1, sent by a third party", ready: false, now: T1 },
        { label: "ready at timeout2 - 1", ready: true, now: T2 - 1 },
    ];
    for (const c of cases) {
        const s = await swap();
        if (c.ready) await makeReady(s);
        s.bc.now = c.now;
        const before = await balanceOf(s, s.seller.address);
        const { tx } = await toContract(s, { body: claim(SELLER_SECRET) });
        await assertGramPayout(s, tx, s.seller.address);
        assert.ok((await balanceOf(s, s.seller.address)) > before + GRAM_AMOUNT - toNano("0.05"), c.label);
        const r = await root(s);
        assert.equal(r.stage, 2, c.label);
        assert.equal(r.secret, SELLER_SECRET, c.label);
        assert.equal(r.jettonWallet, null, c.label);
        assert.ok(r.terms.equals(layout.swapTerms(s.params)), c.label);
    }
    const s = await swap();
    await makeReady(s);
    s.bc.now = T2;
    await assertRefused(s, { body: claim(SELLER_SECRET) }, 106, "ready at timeout2");
});

test("refund: early while open, late from timeout2, only with the buyer's secret", async () => {
    const cases = [
        { label: "open at timeout1 - 1", ready: false, now: T1 - 1, code: 0 },
        { label: "open at timeout1", ready: false, now: T1, code: 107 },
        { label: "ready at timeout2 - 1", ready: true, now: T2 - 1, code: 107 },
        { label: "ready at timeout2", ready: true, now: T2, code: 0 },
    ];
    for (const c of cases) {
        const s = await swap();
        if (c.ready) await makeReady(s);
        s.bc.now = c.now;
        if (c.code !== 0) {
            await assertRefused(s, { body: refund(BUYER_SECRET) }, c.code, c.label);
            continue;
        }
        await assertRefused(s, { body: refund(SELLER_SECRET) }, 108, `${c.label}, seller's secret`);
        const { tx } = await toContract(s, { body: refund(BUYER_SECRET) });
        await assertGramPayout(s, tx, s.buyer.address);
        const r = await root(s);
        assert.equal(r.stage, 3, c.label);
        assert.equal(r.secret, BUYER_SECRET, c.label);
    }
});

test("pay out again: refused before the end, then to the winner", async () => {
    const s = await swap();
    await assertRefused(s, { body: layout.payOutBody(1n, 0n) }, 104, "stage 0");
    await makeReady(s);
    await assertRefused(s, { body: layout.payOutBody(1n, 0n) }, 104, "stage 1");
    assert.ok(succeeded((await toContract(s, { body: claim(SELLER_SECRET) })).tx));
    await toContract(s, { value: toNano("1"), body: beginCell().endCell() });
    const { tx } = await toContract(s, { body: layout.payOutBody(2n, 0n) });
    await assertGramPayout(s, tx, s.seller.address);

    const r = await swap();
    r.bc.now = T2;
    assert.ok(succeeded((await toContract(r, { body: refund(BUYER_SECRET) })).tx));
    await toContract(r, { value: toNano("1"), body: beginCell().endCell() });
    await assertGramPayout(r, (await toContract(r, { body: layout.payOutBody(2n, 5n) })).tx, r.buyer.address);
});

test("deposit note and take_wallet_address on a GRAM swap", async () => {
    const s = await swap();
    await assertRefused(s, { body: layout.depositBody(1n) }, 109, "deposit note");
    const take = beginCell().storeUint(layout.op.takeWalletAddress, 32).storeUint(1n, 64)
        .storeAddress(s.other.address).storeBit(false).endCell();
    await assertRefused(s, { from: testnetUsdtMaster, body: take }, 112, "from the USDT master's address");
});

function takeWalletAddress({ wallet, owner, extraBits = 0 }) {
    const b = beginCell().storeUint(layout.op.takeWalletAddress, 32).storeUint(9n, 64).storeAddress(wallet);
    if (owner === undefined) return b.storeBit(false).endCell();
    const ownerCell = beginCell().storeAddress(owner);
    if (extraBits) ownerCell.storeUint(0, extraBits);
    return b.storeBit(true).storeRef(ownerCell.endCell()).endCell();
}

test("take_wallet_address: only from the master, only a full answer for this contract", async () => {
    const s = await swap({ usdt: true, note: false });
    const wallet = await jetton.jettonWalletAddress(s.address, testnetUsdtMaster);
    await assertRefused(s, { body: takeWalletAddress({ wallet, owner: s.address }) }, 112, "from a third party");
    for (const [label, body] of [
        ["addr_none wallet", takeWalletAddress({ wallet: null, owner: s.address })],
        ["no owner cell", takeWalletAddress({ wallet })],
        ["another owner", takeWalletAddress({ wallet, owner: s.other.address })],
        ["owner cell with extra bits", takeWalletAddress({ wallet, owner: s.address, extraBits: 1 })],
    ]) {
        await assertRefused(s, { from: testnetUsdtMaster, body }, 113, label);
    }
    const { tx } = await toContract(s, { from: testnetUsdtMaster, body: takeWalletAddress({ wallet, owner: s.address }) });
    assert.ok(succeeded(tx));
    assert.ok((await root(s)).jettonWallet.equals(wallet));
    await assertIgnored(s, { from: testnetUsdtMaster, body: takeWalletAddress({ wallet: s.other.address, owner: s.address }) },
        "a second answer");
    assert.ok((await root(s)).jettonWallet.equals(wallet));
    await assertRefused(s, { body: layout.depositBody(1n) }, 111, "deposit note with the wallet known");
});

test("deposit note asks the master, whose answer fixes the contract's jetton wallet", async () => {
    const s = await swap({ usdt: true, note: true, fund: false });
    const tx = txOn(s.deploy, s.address);
    assert.ok(succeeded(tx));
    assert.equal(tx.outActions.length, 1);
    assert.equal(tx.outActions[0].mode, 64);
    const request = tx.outMessages.get(0);
    assert.ok(request.info.dest.equals(testnetUsdtMaster));
    assert.equal(request.info.bounce, true);
    const body = request.body.beginParse();
    assert.equal(body.loadUint(32), layout.op.provideWalletAddress);
    assert.equal(body.loadUintBig(64), 0x1234n);
    assert.ok(body.loadAddress().equals(s.address));
    assert.equal(body.loadBit(), true);
    assert.equal(body.remainingBits, 0);
    const expected = await jetton.jettonWalletAddress(s.address, testnetUsdtMaster);
    assert.ok((await root(s)).jettonWallet.equals(expected));
});

test("messages that change nothing, and those refused as unknown", async () => {
    const s = await swap();
    const before = await balanceOf(s, s.address);
    await assertIgnored(s, { body: beginCell().storeUint(layout.op.transferNotification, 32).storeUint(0, 64).endCell() },
        "transfer_notification");
    await assertIgnored(s, { body: beginCell().storeUint(layout.op.excesses, 32).storeUint(0, 64).endCell() }, "excesses");
    await assertIgnored(s, { body: beginCell().endCell() }, "empty body");
    await assertIgnored(s, { value: toNano("3"), body: beginCell().storeUint(0, 32).storeStringTail("hello").endCell() },
        "text comment");
    assert.ok((await balanceOf(s, s.address)) > before + toNano("3"));
    await assertRefused(s, { body: beginCell().storeUint(0x12345678, 32).endCell() }, 65535, "op 0x12345678");
    await assertRefused(s, { body: beginCell().storeUint(0x5652, 16).endCell() }, 65535, "16-bit body");
    await assertRefused(s, { body: beginCell().storeUint(0, 31).endCell() }, 65535, "31 zero bits");
});

test("a bounced claim is dropped even with the right secret", async () => {
    const s = await swap();
    s.bc.now = T1;
    const tx = await assertIgnored(s, { bounced: true, body: claim(SELLER_SECRET) }, "bounced claim");
    assert.equal(exitCode(tx), 0);
    assert.equal((await root(s)).stage, 0);
});

test("external messages are never accepted", async () => {
    const s = await swap();
    const { external } = require("@ton/core");
    await assert.rejects(s.bc.sendMessage(external({ to: s.address, body: claim(SELLER_SECRET) })));
    assert.equal((await root(s)).stage, 0);
});

test("get-method swap: the eleven values in order, by id and by name; unknown ids give 11", async () => {
    const g = await swap();
    const u = await swap({ usdt: true, note: true, fund: false });
    for (const [s, label] of [[g, "GRAM"], [u, "USDT"]]) {
        for (const method of [115389, "swap"]) {
            const result = await s.bc.runGetMethod(s.address, method);
            const r = result.stackReader;
            assert.equal(r.remaining, 11);
            assert.equal(r.readNumber(), 0, label);
            assert.equal(r.readBigNumber(), 0n, label);
            const wallet = r.readAddressOpt();
            assert.ok(r.readAddress().equals(s.buyer.address), label);
            assert.ok(r.readAddress().equals(s.seller.address), label);
            assert.equal(r.readNumber(), T1, label);
            assert.equal(r.readNumber(), T2, label);
            assert.equal(r.readBigNumber(), s.params.amount, label);
            const master = r.readAddressOpt();
            assert.equal(r.readBigNumber(), BigInt("0x" + s.params.sellerPoint.toString("hex")), label);
            assert.equal(r.readBigNumber(), BigInt("0x" + s.params.buyerPoint.toString("hex")), label);
            if (s === g) {
                assert.equal(wallet, null);
                assert.equal(master, null);
            } else {
                assert.ok(wallet.equals(await jetton.jettonWalletAddress(s.address, testnetUsdtMaster)));
                assert.ok(master.equals(testnetUsdtMaster));
            }
        }
    }
    await assert.rejects(g.bc.runGetMethod(g.address, 4242), (e) => e.exitCode === 11);
});

test("USDT claim: wallet unknown first, then the balance, then the payout through the jetton wallet", async () => {
    const unknown = await swap({ usdt: true, note: false });
    (await unknown.bc.getContract(unknown.address)).balance = 0n;
    unknown.bc.now = T1;
    await assertRefused(unknown, { body: claim(SELLER_SECRET), value: toNano("0.01") }, 110, "wallet unknown, balance low");

    // All at T0, so that no storage fee makes the balance at the check differ from what is set.
    for (const [label, held, code] of [
        ["0.06 GRAM less one nanoton", toNano("0.01") - 1n, 114],
        ["exactly 0.06 GRAM", toNano("0.01"), 0],
        ["well above", toNano("0.15"), 0],
    ]) {
        const s = await swap({ usdt: true });
        await makeReady(s);
        (await s.bc.getContract(s.address)).balance = held;
        if (code !== 0) {
            await assertRefused(s, { body: claim(SELLER_SECRET, 77n) }, code, label);
            continue;
        }
        const contractWallet = await jetton.jettonWalletAddress(s.address, testnetUsdtMaster);
        const sellerWallet = await jetton.jettonWalletAddress(s.seller.address, testnetUsdtMaster);
        assert.equal(await jetton.jettonBalance(s.bc, contractWallet), USDT_AMOUNT, label);
        const { result, tx } = await toContract(s, { body: claim(SELLER_SECRET, 77n) });
        assert.ok(succeeded(tx), `${label}: exit ${exitCode(tx)}`);
        assert.equal(tx.outActions.length, 1, label);
        assert.equal(tx.outActions[0].mode, 128, label);
        const message = tx.outMessages.get(0);
        assert.ok(message.info.dest.equals(contractWallet), label);
        assert.equal(message.info.bounce, true, label);
        assert.equal(bodyIsRef(rawOutMessage(tx, 0)), true, label);
        const body = message.body.beginParse();
        assert.equal(body.loadUint(32), layout.op.transfer, label);
        assert.equal(body.loadUintBig(64), 77n, label);
        assert.equal(body.loadCoins(), USDT_AMOUNT, label);
        assert.ok(body.loadAddress().equals(s.seller.address), label);
        assert.ok(body.loadAddress().equals(s.seller.address), label);
        assert.equal(body.loadBit(), false, label);
        assert.equal(body.loadCoins(), 0n, label);
        assert.equal(body.loadBit(), false, label);
        assert.equal(body.remainingBits, 0, label);
        for (const t of result.transactions) {
            assert.ok(succeeded(t), `${label}: failed on ${t.inMessage.info.dest}: exit ${exitCode(t)}, ` +
                `action ${t.description.actionPhase?.resultCode}`);
        }
        assert.equal(await jetton.jettonBalance(s.bc, sellerWallet), USDT_AMOUNT, label);
        assert.equal(await jetton.jettonBalance(s.bc, contractWallet), 0n, label);
        assert.equal((await root(s)).stage, 2, label);
    }
});

test("USDT pay out again sends the body's amount to the winner", async () => {
    const s = await swap({ usdt: true });
    s.bc.now = T1;
    assert.ok(succeeded((await toContract(s, { body: claim(SELLER_SECRET) })).tx));
    await sendUsdt(s, 40_000n);
    const { tx } = await toContract(s, { value: toNano("0.1"), body: layout.payOutBody(3n, 30_000n) });
    assert.ok(succeeded(tx), `exit ${exitCode(tx)}`);
    const sellerWallet = await jetton.jettonWalletAddress(s.seller.address, testnetUsdtMaster);
    const contractWallet = await jetton.jettonWalletAddress(s.address, testnetUsdtMaster);
    assert.equal(await jetton.jettonBalance(s.bc, sellerWallet), USDT_AMOUNT + 30_000n);
    assert.equal(await jetton.jettonBalance(s.bc, contractWallet), 10_000n);
});

test("USDT refund goes to the buyer's jetton wallet", async () => {
    const s = await swap({ usdt: true });
    const buyerWallet = await jetton.jettonWalletAddress(s.buyer.address, testnetUsdtMaster);
    const held = await jetton.jettonBalance(s.bc, buyerWallet);
    const { tx } = await toContract(s, { body: refund(BUYER_SECRET) });
    assert.ok(succeeded(tx), `exit ${exitCode(tx)}`);
    assert.equal(await jetton.jettonBalance(s.bc, buyerWallet), held + USDT_AMOUNT);
    assert.equal((await root(s)).stage, 3);
});
