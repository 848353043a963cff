// Answers cross-check questions with @ton/core, @ton/crypto and @ton/ton, for the tests only: one JSON request on stdin,
// {"op": ..., "cases": [...]}, one JSON answer on stdout, {"results": [...]}, one result per case.
// Bytes travel as hex strings.
"use strict";

const {
    Address,
    BitString,
    Cell,
    beginCell,
    contractAddress,
    external,
    internal,
    comment,
    loadMessage,
    loadStateInit,
    storeMessage,
    storeMessageRelaxed,
    storeStateInit,
    toNano,
} = require("@ton/core");
const crypto = require("node:crypto");
const fs = require("node:fs");
const {
    keyPairFromSeed,
    mnemonicToPrivateKey,
    mnemonicValidate,
    mnemonicWordList,
    signVerify,
} = require("@ton/crypto");
const { mnemonicFromRandomSeed } = require("@ton/crypto/dist/mnemonic/mnemonic");
const { WalletContractV4 } = require("@ton/ton");

// A case is a list of cells, children before parents: {"data": hex, "bits": n, "refs": [i, ...]}
// where each i is the position of an earlier cell. The last cell is the root.
function cells(c) {
    const made = [];
    for (const spec of c.cells) {
        const bits = new BitString(Buffer.from(spec.data, "hex"), 0, spec.bits);
        made.push(new Cell({ bits, refs: spec.refs.map((i) => made[i]) }));
    }
    const root = made[made.length - 1];
    return {
        hashes: made.map((cell) => cell.hash().toString("hex")),
        depths: made.map((cell) => cell.depth()),
        boc: root.toBoc({ idx: false, crc32: true }).toString("hex"),
        boc_idx: root.toBoc({ idx: true, crc32: true }).toString("hex"),
        boc_no_crc: root.toBoc({ idx: false, crc32: false }).toString("hex"),
    };
}

// A case is {"workchain": n, "hash": hex, "friendly": [4 texts], "raw": text}: the friendly texts
// are the tested program's for the flag pairs (bounceable, test_only) = (false, false),
// (true, false), (false, true), (true, true). The answer gives @ton/core's texts for the same
// address and flags and its reading of the program's texts.
const flagPairs = [
    [false, false],
    [true, false],
    [false, true],
    [true, true],
];

function addresses(c) {
    const address = new Address(c.workchain, Buffer.from(c.hash, "hex"));
    const read = (text) => {
        const parsed = Address.parseFriendly(text);
        return {
            workchain: parsed.address.workChain,
            hash: parsed.address.hash.toString("hex"),
            bounceable: parsed.isBounceable,
            test_only: parsed.isTestOnly,
        };
    };
    const raw = Address.parseRaw(c.raw);
    return {
        friendly: flagPairs.map(([bounceable, testOnly]) =>
            address.toString({ urlSafe: true, bounceable, testOnly })),
        raw: address.toRawString(),
        parsed_friendly: c.friendly.map(read),
        parsed_raw: { workchain: raw.workChain, hash: raw.hash.toString("hex") },
    };
}

// A case is {"words": text}: the 24 words joined by single spaces. The answer is @ton/crypto's
// reading of them as a TON mnemonic without a password: whether it is valid, and its key pair.
async function mnemonics(c) {
    const words = c.words.split(" ");
    const keys = await mnemonicToPrivateKey(words);
    return {
        valid: await mnemonicValidate(words),
        public_key: keys.publicKey.toString("hex"),
        secret_seed: keys.secretKey.subarray(0, 32).toString("hex"),
    };
}

// Cells travel as bags of cells in hex, in any form @ton/core reads.
const cellOf = (hex) => Cell.fromBoc(Buffer.from(hex, "hex"))[0];
const initOf = (init) => (init ? { code: cellOf(init.code), data: cellOf(init.data) } : undefined);

// A case is {"kind": "state_init", "code": hex, "data": hex},
// {"kind": "internal", "value": decimal text, "bounce": bool, "dest": raw address,
//  "init": {"code", "data"} or null, "body": hex or null}, or
// {"kind": "external", "dest": raw address, "init": ..., "body": hex or null}.
// The answer is the hash of @ton/core's cell for it.
function messages(c) {
    let cell;
    if (c.kind === "state_init") {
        cell = beginCell().store(storeStateInit(initOf(c))).endCell();
    } else if (c.kind === "internal") {
        const message = internal({
            to: Address.parseRaw(c.dest),
            value: BigInt(c.value),
            bounce: c.bounce,
            init: initOf(c.init),
            body: c.body ? cellOf(c.body) : undefined,
        });
        cell = beginCell().store(storeMessageRelaxed(message)).endCell();
    } else if (c.kind === "external") {
        const message = external({
            to: Address.parseRaw(c.dest),
            init: initOf(c.init),
            body: c.body ? cellOf(c.body) : undefined,
        });
        cell = beginCell().store(storeMessage(message)).endCell();
    } else {
        throw new Error(`unknown message kind ${c.kind}`);
    }
    return { hash: cell.hash().toString("hex"), refs: cell.refs.length, bits: cell.bits.length };
}

// A case is {}. The answer is @ton/ton's wallet v4r2 code: the base64 text the package carries
// (the source of data/ton/wallet_v4r2_code.b64), the hash and cell count of its code cell, and
// that cell as a bag with CRC-32C and no index.
function walletCode() {
    const source = fs.readFileSync(require.resolve("@ton/ton/dist/wallets/v4/WalletContractV4.js"), "utf8");
    const texts = source.match(/te6cc[A-Za-z0-9+/=]+/g);
    if (!texts || texts.length !== 1) throw new Error("expected one bag of cells in WalletContractV4.js");
    const code = WalletContractV4.create({ workchain: 0, publicKey: Buffer.alloc(32) }).init.code;
    const seen = new Set();
    const walk = (cell) => {
        const key = cell.hash().toString("hex");
        if (seen.has(key)) return;
        seen.add(key);
        cell.refs.forEach(walk);
    };
    walk(code);
    return {
        text: texts[0],
        hash: code.hash().toString("hex"),
        cells: seen.size,
        boc: code.toBoc({ idx: false, crc32: true }).toString("hex"),
    };
}

// A case is {"public_key": hex, "testnet": bool}. The answer is @ton/ton's wallet v4 of that key.
function wallets(c) {
    const wallet = WalletContractV4.create({ workchain: 0, publicKey: Buffer.from(c.public_key, "hex") });
    return {
        wallet_id: wallet.walletId,
        address: wallet.address.toRawString(),
        text: wallet.address.toString({ urlSafe: true, bounceable: false, testOnly: c.testnet }),
        data_hash: wallet.init.data.hash().toString("hex"),
        state_init_hash: beginCell().store(storeStateInit(wallet.init)).endCell().hash().toString("hex"),
    };
}

// A case is {"secret_seed": hex, "seqno": n, "valid_until": n, "mode": n, "messages": [internal
// message cases as for "messages"], "ours": hex}. The answer is @ton/ton's createTransfer for the
// same key and values, wrapped in @ton/core's external message (with the wallet's StateInit at
// seqno 0), and whether the signature of the program's message "ours" verifies for the key.
function transfers(c) {
    const keys = keyPairFromSeed(Buffer.from(c.secret_seed, "hex"));
    const wallet = WalletContractV4.create({ workchain: 0, publicKey: keys.publicKey });
    const body = wallet.createTransfer({
        seqno: c.seqno,
        secretKey: keys.secretKey,
        // Never 0: the library puts its own clock in place of a 0.
        timeout: c.valid_until,
        sendMode: c.mode,
        messages: c.messages.map((m) =>
            internal({
                to: Address.parseRaw(m.dest),
                value: BigInt(m.value),
                bounce: m.bounce,
                init: initOf(m.init),
                body: m.body ? cellOf(m.body) : undefined,
            })),
    });
    const message = external({ to: wallet.address, init: c.seqno === 0 ? wallet.init : undefined, body });
    const cell = beginCell().store(storeMessage(message)).endCell();
    const ours = loadMessage(cellOf(c.ours).beginParse()).body.beginParse();
    const signature = ours.loadBuffer(64);
    const signed = ours.asCell();
    return {
        body_hash: body.hash().toString("hex"),
        message_hash: cell.hash().toString("hex"),
        signature_valid: signVerify(signed.hash(), signature, keys.publicKey),
    };
}

// A case is {"text": text}. The answer is the hash of @ton/core's comment cell.
function comments(c) {
    return { hash: comment(c.text).hash().toString("hex") };
}

// The program's choice of TON words, written again from its description with node's crypto and
// @ton/crypto's word list and mnemonicValidate, beside @ton/crypto's standard deterministic loop
// (mnemonicFromRandomSeed), which lacks the refusal of phrases that pass the BIP-39 checksum.
const tonWordsTag = Buffer.from("vrl_ton_words");

function firstPassword(seed, testnet) {
    const length = Buffer.alloc(8);
    length.writeBigUInt64LE(BigInt(tonWordsTag.length));
    const id = Buffer.alloc(4);
    id.writeInt32LE(testnet ? -3 : -239);
    return crypto.createHash("sha512").update(Buffer.concat([length, tonWordsTag, id, seed])).digest();
}

function wordsOf(w) {
    let bits = "";
    for (const byte of w.subarray(0, 33)) bits += byte.toString(2).padStart(8, "0");
    const words = [];
    for (let k = 0; k < 24; k++) words.push(mnemonicWordList[parseInt(bits.slice(11 * k, 11 * k + 11), 2)]);
    return words;
}

// The BIP-39 checksum of 24 words: the first byte of SHA-256 of the first 32 bytes is the 33rd.
function passesBip39(w) {
    return crypto.createHash("sha256").update(w.subarray(0, 32)).digest()[0] === w[32];
}

async function tonWords(seed, testnet) {
    let password = firstPassword(seed, testnet);
    for (let passes = 1; ; passes++) {
        const w = crypto.pbkdf2Sync(password, "TON mnemonic seed", 390, 64, "sha512");
        const words = wordsOf(w);
        if ((await mnemonicValidate(words)) && !passesBip39(w)) return { words, passes };
        password = w.subarray(0, 33);
    }
}

// A case is {"seed": hex, "testnet": bool}.
async function wordLoops(c) {
    const seed = Buffer.from(c.seed, "hex");
    const ours = await tonWords(seed, c.testnet);
    const standard = await mnemonicFromRandomSeed(firstPassword(seed, c.testnet), 24);
    const standardBits = Buffer.alloc(33);
    let bits = "";
    for (const word of standard) bits += mnemonicWordList.indexOf(word).toString(2).padStart(11, "0");
    for (let i = 0; i < 33; i++) standardBits[i] = parseInt(bits.slice(8 * i, 8 * i + 8), 2);
    return {
        words: ours.words.join(" "),
        passes: ours.passes,
        standard_words: standard.join(" "),
        standard_passes_bip39: passesBip39(standardBits),
    };
}

// A case is {"now": T, "fund": [raw address, ...], "steps": [{"wallet": raw address, "boc": hex,
// "watch": [raw address, ...]}]}. In a fresh @ton/sandbox chain at time T, a treasury sends 10
// GRAM with bounce off to each address of "fund"; then each step's external message is sent. Each
// step answers whether it was taken, the wallet's state, seqno and balance afterwards, and the
// balances of the watched addresses.
async function sandbox(c) {
    const { Blockchain } = require("@ton/sandbox");
    const blockchain = await Blockchain.create();
    blockchain.now = c.now;
    const treasury = await blockchain.treasury("funder");
    for (const raw of c.fund) {
        await treasury.send({ to: Address.parseRaw(raw), value: 10_000_000_000n, bounce: false });
    }
    const stateOf = async (raw) => {
        const contract = await blockchain.getContract(Address.parseRaw(raw));
        const type = contract.accountState ? contract.accountState.type : "none";
        const seqno = type === "active" ? (await contract.get("seqno")).stackReader.readNumber() : null;
        return { type, seqno, balance: contract.balance.toString() };
    };
    const results = [];
    for (const step of c.steps) {
        let taken = false;
        let error = null;
        try {
            const outcome = await blockchain.sendMessage(cellOf(step.boc));
            const description = outcome.transactions[0].description;
            taken = description.type === "generic" && description.computePhase.type === "vm" &&
                description.computePhase.success && !description.aborted;
        } catch (e) {
            error = String(e.message || e).split("\n")[0];
        }
        const watched = [];
        for (const raw of step.watch) watched.push((await stateOf(raw)).balance);
        results.push({ taken, error, wallet: await stateOf(step.wallet), watched });
    }
    return { steps: results };
}

// The swap contract's data and bodies from the JS layout helper of the contract tests.
const swapLayout = require("../../contracts/ton/test/swap-layout.js");

function swapParams(p) {
    return {
        sellerPoint: Buffer.from(p.seller_point, "hex"),
        buyerPoint: Buffer.from(p.buyer_point, "hex"),
        amount: BigInt(p.amount),
        timeout1: p.timeout1,
        timeout2: p.timeout2,
        buyer: Address.parseRaw(p.buyer),
        seller: Address.parseRaw(p.seller),
        master: p.master === null ? null : Address.parseRaw(p.master),
    };
}

// A case is {"params": {...}, "secret": hex of the scalar's bytes, "query_id": decimal text}. The
// answer: the data's hash, the contract address of the committed code, and the four bodies' hashes.
function swap_contracts(c) {
    const params = swapParams(c.params);
    const secret = swapLayout.secretInteger(Buffer.from(c.secret, "hex"));
    const queryId = BigInt(c.query_id);
    const code = swapLayout.swapCode();
    const data = swapLayout.swapData(params);
    return {
        data_hash: data.hash().toString("hex"),
        address: contractAddress(0, { code, data }).toRawString(),
        deposit_hash: swapLayout.depositBody(queryId).hash().toString("hex"),
        ready_hash: swapLayout.readyBody(queryId).hash().toString("hex"),
        claim_hash: swapLayout.claimBody(secret, queryId).hash().toString("hex"),
        refund_hash: swapLayout.refundBody(secret, queryId).hash().toString("hex"),
    };
}

// A case is {"state_init", "claim", "refund": bags in hex, "address", "seller": raw addresses,
// "amount": decimal text, "timeout1": n}, all built by the tested program. A treasury deploys the
// StateInit to the address with bounce off before timeout1; then the refund body is sent, and from
// timeout1 the claim body. The answer says whether the contract landed, its code hash, both exit
// codes, whether the seller got the amount, and the contract's data afterwards.
async function swap_sandbox(c) {
    const { Blockchain, internal } = require("@ton/sandbox");
    const blockchain = await Blockchain.create();
    blockchain.now = c.timeout1 - 100;
    const address = Address.parseRaw(c.address);
    const seller = Address.parseRaw(c.seller);
    const stateInit = loadStateInit(Cell.fromBoc(Buffer.from(c.state_init, "hex"))[0].beginParse());
    const treasury = await blockchain.treasury("deployer");
    const amount = BigInt(c.amount);
    await treasury.send({ to: address, value: amount + toNano("0.1"), init: stateInit, bounce: false });
    const contract = await blockchain.getContract(address);
    const state = contract.accountState;
    const landed = state?.type === "active";
    const send = async (body) => {
        const result = await blockchain.sendMessage(internal({
            from: treasury.address, to: address, value: toNano("0.05"), bounce: true,
            body: Cell.fromBoc(Buffer.from(body, "hex"))[0],
        }));
        const tx = result.transactions.find((t) => t.inMessage?.info.dest?.equals?.(address));
        const compute = tx?.description.computePhase;
        return compute?.type === "vm" ? String(compute.exitCode) : "none";
    };
    const refund_exit = await send(c.refund);
    blockchain.now = c.timeout1;
    const before = (await blockchain.getContract(seller)).balance;
    const claim_exit = await send(c.claim);
    const gained = (await blockchain.getContract(seller)).balance - before;
    const after = (await blockchain.getContract(address)).accountState;
    return {
        landed,
        code_hash: landed ? state.state.code.hash().toString("hex") : "",
        refund_exit,
        claim_exit,
        seller_paid: gained > amount,
        data: after?.type === "active" ? after.state.data.toBoc().toString("hex") : "",
    };
}

const ops = {
    cells,
    addresses,
    mnemonics,
    messages,
    wallet_code: walletCode,
    wallets,
    transfers,
    comments,
    word_loops: wordLoops,
    sandbox,
    swap_contracts,
    swap_sandbox,
};

module.exports = { firstPassword, wordsOf, passesBip39 };
if (require.main !== module) return;

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
    const request = JSON.parse(input);
    const op = ops[request.op];
    if (!op) throw new Error(`unknown op ${request.op}`);
    Promise.all(request.cases.map(op)).then((results) =>
        process.stdout.write(JSON.stringify({ results })));
});
