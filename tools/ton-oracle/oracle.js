// Answers cross-check questions with @ton/core, for the tests only: one JSON request on stdin,
// {"op": ..., "cases": [...]}, one JSON answer on stdout, {"results": [...]}, one result per case.
// Bytes travel as hex strings.
"use strict";

const { Address, BitString, Cell } = require("@ton/core");
const { mnemonicToPrivateKey, mnemonicValidate } = require("@ton/crypto");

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

const ops = { cells, addresses, mnemonics };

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
