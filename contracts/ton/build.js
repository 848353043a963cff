// Compiles the swap contract and writes contracts/ton/build/swap.json, which the program carries.
// `node contracts/ton/build.js --check` rebuilds in memory and fails when the committed file differs.
//
// The built code is part of the swap protocol: both parties must carry the same bytes, because the
// code hash fixes every contract address. A change of swap.fc, declarations.fc or the compiler
// changes it, so the rebuilt file is committed together with the change that caused it.
"use strict";

const fs = require("fs");
const path = require("path");
const { Cell } = require("@ton/core");
const { compileFunc, compilerVersion } = require("@ton-community/func-js");

const here = __dirname;
const outputPath = path.join(here, "build", "swap.json");

// Compiles FunC sources read from `dir`; `target` is the file name of the contract there. Gives the
// compiler's bag of cells in base64.
async function compileFromDir(dir, target) {
    const result = await compileFunc({
        targets: [target],
        sources: (name) => fs.readFileSync(path.join(dir, name), "utf8"),
    });
    if (result.status !== "ok") throw new Error(`compiling ${target}: ${result.message}`);
    return result.codeBoc;
}

async function buildText() {
    const codeBoc64 = await compileFromDir(here, "swap.fc");
    const code = Cell.fromBase64(codeBoc64);
    const version = await compilerVersion();
    const built = {
        codeBoc64,
        codeHashHex: code.hash().toString("hex").toUpperCase(),
        compiler: `func-js ${require("@ton-community/func-js/package.json").version}, FunC ${version.funcVersion}` +
            ` (fift library ${version.funcFiftLibCommitHash})`,
    };
    return JSON.stringify(built, null, 2) + "\n";
}

async function main() {
    const text = await buildText();
    if (process.argv.includes("--check")) {
        const committed = fs.existsSync(outputPath) ? fs.readFileSync(outputPath, "utf8") : "";
        if (committed !== text) {
            console.error(`${path.relative(process.cwd(), outputPath)} does not match its sources: ` +
                "run `node contracts/ton/build.js` and commit the rebuilt file with the source change");
            process.exit(1);
        }
        return;
    }
    fs.mkdirSync(path.dirname(outputPath), { recursive: true });
    fs.writeFileSync(outputPath, text);
    console.log(`wrote ${path.relative(process.cwd(), outputPath)}`);
}

module.exports = { compileFromDir };

if (require.main === module) {
    main().catch((error) => {
        console.error(error.message);
        process.exit(1);
    });
}
