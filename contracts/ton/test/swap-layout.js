// The swap contract's data and message bodies built with @ton/core, written from the data layout
// (not from the contract), for the sandbox tests and the C++ cross-checks.
"use strict";

const fs = require("fs");
const path = require("path");
const { beginCell, Cell, contractAddress } = require("@ton/core");

const builtPath = path.join(__dirname, "..", "build", "swap.json");

const op = {
    ready: 0x56524c72, // "VRLr"
    claim: 0x56524c63, // "VRLc"
    refund: 0x56524c66, // "VRLf"
    payOut: 0x56524c70, // "VRLp"
    depositNote: 0x56524c64, // "VRLd"
    provideWalletAddress: 0x2c76b973,
    takeWalletAddress: 0xd1735400,
    transfer: 0x0f8a7ea5,
    transferNotification: 0x7362d09c,
    excesses: 0xd53276db,
};

// The order of the Ristretto255 group.
const groupOrder = (1n << 252n) + 27742317777372353535851937790883648493n;

// The code exactly as the program carries it: the committed build.
function swapCode() {
    const built = JSON.parse(fs.readFileSync(builtPath, "utf8"));
    const code = Cell.fromBase64(built.codeBoc64);
    if (code.hash().toString("hex").toUpperCase() !== built.codeHashHex) {
        throw new Error("build/swap.json: the code does not match its hash");
    }
    return code;
}

// `p`: {sellerPoint, buyerPoint: Buffer(32), amount: bigint, timeout1, timeout2: number,
// buyer, seller: Address, master: Address or null}.
function swapTerms(p) {
    const points = beginCell().storeBuffer(p.sellerPoint, 32).storeBuffer(p.buyerPoint, 32).endCell();
    return beginCell()
        .storeAddress(p.buyer)
        .storeAddress(p.seller)
        .storeUint(p.timeout1, 32)
        .storeUint(p.timeout2, 32)
        .storeCoins(p.amount)
        .storeAddress(p.master ?? null)
        .storeRef(points)
        .endCell();
}

function swapData(p) {
    return beginCell().storeUint(0, 8).storeUint(0, 256).storeAddress(null).storeRef(swapTerms(p)).endCell();
}

function swapAddress(p, code = swapCode()) {
    return contractAddress(0, { code, data: swapData(p) });
}

// The root fields as the contract rewrites them.
function readSwapData(data) {
    const s = data.beginParse();
    return {
        stage: s.loadUint(8),
        secret: s.loadUintBig(256),
        jettonWallet: s.loadMaybeAddress(),
        terms: s.loadRef(),
    };
}

function bodyHeader(operation, queryId) {
    return beginCell().storeUint(operation, 32).storeUint(queryId, 64);
}

// A secret scalar's 32 little-endian bytes as the contract reads them: one big-endian integer.
function secretInteger(scalar) {
    return BigInt("0x" + Buffer.from(scalar).reverse().toString("hex"));
}

const depositBody = (queryId) => bodyHeader(op.depositNote, queryId).endCell();
const readyBody = (queryId) => bodyHeader(op.ready, queryId).endCell();
// `secret` is the integer the contract checks; secretInteger makes it from a scalar's bytes.
const claimBody = (secret, queryId) => bodyHeader(op.claim, queryId).storeUint(secret, 256).endCell();
const refundBody = (secret, queryId) => bodyHeader(op.refund, queryId).storeUint(secret, 256).endCell();
const payOutBody = (queryId, jettonAmount) =>
    bodyHeader(op.payOut, queryId).storeCoins(jettonAmount).endCell();

module.exports = {
    op,
    groupOrder,
    swapCode,
    swapTerms,
    swapData,
    swapAddress,
    readSwapData,
    secretInteger,
    depositBody,
    readyBody,
    claimBody,
    refundBody,
    payOutBody,
};
