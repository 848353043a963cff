// The test USDT jetton that the swap tests and the fake TON API use.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { beginCell, toNano } = require("@ton/core");
const { internal } = require("@ton/sandbox");
const jetton = require("./jetton/jetton.js");
const { testnetUsdtMaster, txOn, exitCode, succeeded, createChain } = require("./sandbox.js");

async function setup() {
    const bc = await createChain(1_800_000_000);
    const alice = await bc.treasury("alice");
    const bob = await bc.treasury("bob");
    await jetton.placeMaster(bc, testnetUsdtMaster);
    await jetton.mint(bc, testnetUsdtMaster, alice.address, 1000n, bob.address);
    const aliceWallet = await jetton.jettonWalletAddress(alice.address, testnetUsdtMaster);
    const bobWallet = await jetton.jettonWalletAddress(bob.address, testnetUsdtMaster);
    return { bc, alice, bob, aliceWallet, bobWallet };
}

test("mint deploys the owner's wallet at the address the master and the JS helper agree on", async () => {
    const { bc, alice, aliceWallet } = await setup();
    assert.equal(await jetton.jettonBalance(bc, aliceWallet), 1000n);
    const answer = await bc.runGetMethod(testnetUsdtMaster, "get_wallet_address",
        [{ type: "slice", cell: beginCell().storeAddress(alice.address).endCell() }]);
    assert.ok(answer.stackReader.readAddress().equals(aliceWallet));
    const data = (await bc.runGetMethod(aliceWallet, "get_wallet_data")).stackReader;
    assert.equal(data.readBigNumber(), 1000n);
    assert.ok(data.readAddress().equals(alice.address));
    assert.ok(data.readAddress().equals(testnetUsdtMaster));
});

test("transfer: the receiver's wallet, the notification above a zero forward amount, the excess", async () => {
    for (const forwardAmount of [0n, toNano("0.01")]) {
        const { bc, alice, bob, aliceWallet, bobWallet } = await setup();
        const payload = beginCell().storeUint(0xabcd, 16).endCell();
        const result = await alice.send({
            to: aliceWallet,
            value: toNano("0.1"),
            body: jetton.transferBody({ queryId: 42n, amount: 300n, destination: bob.address, response: alice.address,
                forwardAmount, forwardPayload: payload }),
        });
        for (const t of result.transactions) assert.ok(succeeded(t), `exit ${exitCode(t)}`);
        assert.equal(await jetton.jettonBalance(bc, aliceWallet), 700n);
        assert.equal(await jetton.jettonBalance(bc, bobWallet), 300n);
        const received = txOn(result, bobWallet);
        const sent = [...received.outMessages.values()];
        const notification = sent.find((m) => m.info.dest.equals(bob.address));
        if (forwardAmount === 0n) {
            assert.equal(notification, undefined);
        } else {
            assert.equal(notification.info.value.coins, forwardAmount);
            const n = notification.body.beginParse();
            assert.equal(n.loadUint(32), 0x7362d09c);
            assert.equal(n.loadUintBig(64), 42n);
            assert.equal(n.loadCoins(), 300n);
            assert.ok(n.loadAddress().equals(alice.address));
            assert.equal(n.loadBit(), true);
            assert.ok(n.loadRef().equals(payload));
        }
        const excess = sent.find((m) => m.info.dest.equals(alice.address));
        const e = excess.body.beginParse();
        assert.equal(e.loadUint(32), 0xd53276db);
        assert.equal(e.loadUintBig(64), 42n);
        assert.ok(excess.info.value.coins > toNano("0.05"));
    }
});

test("transfer: only the owner, only what the wallet holds", async () => {
    const { bc, alice, bob, aliceWallet } = await setup();
    const body = (amount) => jetton.transferBody({ amount, destination: bob.address, response: bob.address });
    const foreign = await bc.sendMessage(internal({ from: bob.address, to: aliceWallet, value: toNano("0.1"), body: body(1n) }));
    assert.equal(exitCode(txOn(foreign, aliceWallet)), 705);
    const tooMuch = await alice.send({ to: aliceWallet, value: toNano("0.1"), body: body(1001n) });
    assert.equal(exitCode(txOn(tooMuch, aliceWallet)), 706);
    assert.equal(await jetton.jettonBalance(bc, aliceWallet), 1000n);
});

test("provide_wallet_address answers take_wallet_address, with the owner cell when asked", async () => {
    const { bc, alice, aliceWallet } = await setup();
    for (const include of [false, true]) {
        const body = beginCell().storeUint(0x2c76b973, 32).storeUint(8n, 64).storeAddress(alice.address)
            .storeBit(include).endCell();
        const result = await bc.sendMessage(internal({ from: alice.address, to: testnetUsdtMaster, value: toNano("0.1"), body }));
        const answer = txOn(result, testnetUsdtMaster).outMessages.get(0);
        assert.ok(answer.info.dest.equals(alice.address));
        const s = answer.body.beginParse();
        assert.equal(s.loadUint(32), 0xd1735400);
        assert.equal(s.loadUintBig(64), 8n);
        assert.ok(s.loadAddress().equals(aliceWallet));
        const owner = s.loadMaybeRef();
        if (include) assert.ok(owner.beginParse().loadAddress().equals(alice.address));
        else assert.equal(owner, null);
    }
});
