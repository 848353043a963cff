// The test USDT jetton: its master and wallet compiled in memory, placed into a sandbox at any
// address (the real USDT masters' addresses included), minting, and wallet addresses and balances.
// Test-only: the program never carries these contracts.
"use strict";

const path = require("path");
const { Address, beginCell, Cell, contractAddress, toNano } = require("@ton/core");
const { createShardAccount, internal } = require("@ton/sandbox");
const { compileFromDir } = require("../../build.js");

const op = { mint: 0x15, transfer: 0x0f8a7ea5 };

let compiled = null;

// {masterCode, walletCode}, compiled once per process.
async function jettonCodes() {
    if (!compiled) {
        compiled = (async () => ({
            masterCode: Cell.fromBase64(await compileFromDir(__dirname, "master.fc")),
            walletCode: Cell.fromBase64(await compileFromDir(__dirname, "wallet.fc")),
        }))();
    }
    return compiled;
}

function walletData(balance, owner, master, walletCode) {
    return beginCell().storeCoins(balance).storeAddress(owner).storeAddress(master).storeRef(walletCode).endCell();
}

// The address of `owner`'s wallet of `master`, as the master and the wallets compute it.
async function jettonWalletAddress(owner, master) {
    const { walletCode } = await jettonCodes();
    return contractAddress(0, { code: walletCode, data: walletData(0n, owner, master, walletCode) });
}

// Puts a fresh master at `address` (its code does not hash to it: this is what lets the tests use
// the real USDT masters' addresses).
async function placeMaster(blockchain, address, balance = toNano("1")) {
    const { masterCode, walletCode } = await jettonCodes();
    const data = beginCell().storeCoins(0n).storeRef(walletCode).endCell();
    await blockchain.setShardAccount(address, createShardAccount({ address, code: masterCode, data, balance }));
    return address;
}

function mintBody(owner, amount, queryId = 0n) {
    return beginCell().storeUint(op.mint, 32).storeUint(queryId, 64).storeAddress(owner).storeCoins(amount).endCell();
}

// Mints `amount` to `owner`'s wallet, deploying it; `from` pays `value` and gets the excess back.
async function mint(blockchain, master, owner, amount, from, value = toNano("0.1")) {
    return blockchain.sendMessage(internal({ from, to: master, value, body: mintBody(owner, amount) }));
}

// A TEP-74 transfer body for a wallet's owner to send.
function transferBody({ queryId = 0n, amount, destination, response, forwardAmount = 0n, forwardPayload = null }) {
    const b = beginCell()
        .storeUint(op.transfer, 32)
        .storeUint(queryId, 64)
        .storeCoins(amount)
        .storeAddress(destination)
        .storeAddress(response)
        .storeBit(false)
        .storeCoins(forwardAmount);
    return (forwardPayload ? b.storeBit(true).storeRef(forwardPayload) : b.storeBit(false)).endCell();
}

// A wallet's jetton balance; 0 while the wallet is not deployed.
async function jettonBalance(blockchain, wallet) {
    const contract = await blockchain.getContract(wallet);
    if (contract.accountState?.type !== "active") return 0n;
    const result = await blockchain.runGetMethod(wallet, "get_wallet_data");
    return result.stackReader.readBigNumber();
}

module.exports = {
    jettonCodes,
    jettonWalletAddress,
    placeMaster,
    mintBody,
    mint,
    transferBody,
    jettonBalance,
    Address,
};
