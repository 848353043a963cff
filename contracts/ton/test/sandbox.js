// What the sandbox tests share: a fresh chain with the parties, points from the TVM itself, and
// readers of transactions and contract state.
"use strict";

const { Address, beginCell, toNano } = require("@ton/core");
const { Blockchain, createShardAccount } = require("@ton/sandbox");
const { compileFromDir } = require("../build.js");
const { Cell } = require("@ton/core");

// The USDT master of the TON test network.
const testnetUsdtMaster = Address.parseRaw("0:1f24e74dbaabfe25ad79a2ce74441ad6fa7ad48b85013bdbe337c19707d758ec");

let pointCode = null;

// x times the base point as 32 bytes, computed by the TVM's own instruction in a helper contract.
async function basePointTimes(blockchain, x) {
    pointCode ??= Cell.fromBase64(await compileFromDir(__dirname, "point.fc"));
    const address = new Address(0, Buffer.alloc(32, 0xee));
    const contract = await blockchain.getContract(address);
    if (contract.accountState?.type !== "active") {
        await blockchain.setShardAccount(address, createShardAccount({
            address, code: pointCode, data: beginCell().endCell(), balance: toNano("1"),
        }));
    }
    const result = await blockchain.runGetMethod(address, "point", [{ type: "int", value: x }]);
    return Buffer.from(result.stackReader.readBigNumber().toString(16).padStart(64, "0"), "hex");
}

// The transaction that `address` ran in `result` (the first one, when there are several).
function txOn(result, address) {
    const tx = result.transactions.find((t) => t.inMessage?.info.dest?.equals?.(address));
    if (!tx) throw new Error(`no transaction on ${address}`);
    return tx;
}

function exitCode(tx) {
    const compute = tx.description.computePhase;
    return compute.type === "vm" ? compute.exitCode : `skipped (${compute.reason})`;
}

// Whether the contract accepted the message: compute and action phases succeeded.
function succeeded(tx) {
    const d = tx.description;
    return d.computePhase.type === "vm" && d.computePhase.success && d.actionPhase?.success === true && !d.aborted;
}

// The cell of the `index`-th message that `tx` sent, exactly as the contract built it.
function rawOutMessage(tx, index) {
    const { Dictionary } = require("@ton/core");
    const io = tx.raw.beginParse().loadRef().beginParse();
    io.loadMaybeRef();
    return Dictionary.loadDirect(Dictionary.Keys.Uint(15), Dictionary.Values.Cell(), io.loadMaybeRef()).get(index);
}

// Whether a message without a StateInit carries its body as a reference.
function bodyIsRef(messageCell) {
    const { loadCommonMessageInfo } = require("@ton/core");
    const s = messageCell.beginParse();
    loadCommonMessageInfo(s);
    if (s.loadBit()) throw new Error("the message carries a StateInit");
    return s.loadBit();
}

async function accountData(blockchain, address) {
    const contract = await blockchain.getContract(address);
    const state = contract.accountState;
    return state?.type === "active" ? state.state.data : null;
}

async function createChain(now) {
    const blockchain = await Blockchain.create();
    blockchain.now = now;
    return blockchain;
}

module.exports = { testnetUsdtMaster, basePointTimes, txOn, exitCode, succeeded, accountData, createChain, rawOutMessage, bodyIsRef };
