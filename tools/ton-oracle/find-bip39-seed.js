// Searches for a wallet seed whose first basic TON seed phrase also passes the BIP-39 checksum:
// there the program's TON words differ from the standard deterministic TON loop, which stops at
// that phrase. About one seed in 256 does. The keys test carries the seed it printed.
//
//     node tools/ton-oracle/find-bip39-seed.js [testnet]
//
// Seeds are SHA-256 of "vorlen bip39 seed search " and a counter, so that the search repeats.
"use strict";

const crypto = require("node:crypto");
const { mnemonicValidate } = require("@ton/crypto");
const { firstPassword, wordsOf, passesBip39 } = require("./oracle.js");

async function firstBasicSeed(seed, testnet) {
    let password = firstPassword(seed, testnet);
    for (;;) {
        const w = crypto.pbkdf2Sync(password, "TON mnemonic seed", 390, 64, "sha512");
        if (await mnemonicValidate(wordsOf(w))) return w;
        password = w.subarray(0, 33);
    }
}

async function main() {
    const testnet = process.argv[2] === "testnet";
    for (let counter = 0; ; counter++) {
        const seed = crypto.createHash("sha256").update(`vorlen bip39 seed search ${counter}`).digest();
        if (passesBip39(await firstBasicSeed(seed, testnet))) {
            process.stdout.write(`${seed.toString("hex")} (counter ${counter}, ${testnet ? "test" : "main"} network)\n`);
            return;
        }
    }
}

main();
