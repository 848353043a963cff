// A stand-in for the public TON JSON-RPC and REST APIs, answered from an @ton/sandbox chain, for
// the client tests. See README.md for the control operations.
//
//   node tools/fake-ton-api/server.js --cert CERT.pem --key KEY.pem
//
// It listens on 127.0.0.1 only, at ports the system picks: the API over TLS and a plain-HTTP
// control port. When both listen it prints {"api_port":N,"control_port":M} on standard output.
// It logs to standard error, exits when its standard input closes, and never connects anywhere.
"use strict";

const fs = require("fs");
const http = require("http");
const https = require("https");
const path = require("path");
const { Address, Cell, beginCell, loadMessage } = require("@ton/core");
const { Blockchain, createShardAccount } = require("@ton/sandbox");

const jetton = require(path.join(__dirname, "..", "..", "contracts", "ton", "test", "jetton", "jetton.js"));

const kMaxBody = 1024 * 1024;

function arg(name) {
    const at = process.argv.indexOf(name);
    if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing ${name}`);
    return process.argv[at + 1];
}

function log(...parts) {
    process.stderr.write(`fake-ton-api: ${parts.join(" ")}\n`);
}

// JSON with BigInt values written as bare integers.
function jsonText(value) {
    const marker = "\u0000big:";
    const text = JSON.stringify(value, (_, v) => (typeof v === "bigint" ? `${marker}${v.toString()}` : v));
    return text.replace(/"\\u0000big:(-?\d+)"/g, "$1");
}

function parseAddress(text) {
    if (typeof text !== "string") throw new Error("an address text is required");
    return Address.isRaw(text) ? Address.parseRaw(text) : Address.parse(text);
}

function isStandardBase64(text) {
    return typeof text === "string" && text.length % 4 === 0 && /^[A-Za-z0-9+/]*={0,2}$/.test(text);
}

function sameKeys(object, keys) {
    return object !== null && typeof object === "object" && !Array.isArray(object) &&
        JSON.stringify(Object.keys(object)) === JSON.stringify(keys);
}

async function main() {
    const blockchain = await Blockchain.create();
    blockchain.now = Math.floor(Date.now() / 1000);
    const treasury = await blockchain.treasury("fake-ton-api");

    const requests = [];
    const deviations = [];
    let overrides = [];  // {surface, address (raw), key, value?, drop}
    let faults = [];     // {surface, name?, n, kind, ...}
    const held = [];     // the resumptions of held requests, oldest first

    function deviation(text) {
        log("deviation:", text);
        deviations.push(text);
    }

    async function accountOf(address) {
        const contract = await blockchain.getContract(address);
        const state = contract.accountState;
        const type = state === undefined ? "nonexist" : state.type;
        const active = type === "active";
        return {
            balance: contract.balance,
            type,
            code: active && state.state.code ? state.state.code : null,
            data: active && state.state.data ? state.state.data : null,
        };
    }

    function applyOverrides(surface, address, object) {
        const raw = address.toRawString();
        for (const o of overrides) {
            if (o.surface !== surface || o.address !== raw) continue;
            const key = surface === "rest" && o.key === "state" ? "status" : o.key;
            if (o.drop) delete object[key];
            else object[key] = o.value;
        }
        return object;
    }

    function stackEntry(item) {
        switch (item.type) {
            case "int": {
                const v = item.value;
                return ["num", v < 0n ? `-0x${(-v).toString(16)}` : `0x${v.toString(16)}`];
            }
            case "cell":
            case "slice":
            case "builder":
                return [item.type === "cell" ? "cell" : "slice", { bytes: item.cell.toBoc().toString("base64") }];
            case "null":
                return ["null"];
            default:
                return ["unknown", item.type];
        }
    }

    function restStackEntry(item) {
        switch (item.type) {
            case "int":
                return { type: "num", num: item.value < 0n ? `-0x${(-item.value).toString(16)}` : `0x${item.value.toString(16)}` };
            case "cell":
            case "slice":
            case "builder":
                return { type: "cell", cell: item.cell.toBoc().toString("hex") };
            default:
                return { type: "null" };
        }
    }

    async function runGet(address, method, stack) {
        try {
            const result = await blockchain.runGetMethod(address, method, stack);
            return { exitCode: result.exitCode, stack: result.stack };
        } catch (e) {
            if (typeof e.exitCode === "number") return { exitCode: e.exitCode, stack: [] };
            throw e;
        }
    }

    // Hands an external message to the sandbox; false when it was not accepted.
    async function sendExternal(bocText, times) {
        let accepted = false;
        for (let i = 0; i < times; ++i) {
            try {
                const message = loadMessage(Cell.fromBase64(bocText).beginParse());
                await blockchain.sendMessage(message);
                if (i === 0) accepted = true;
            } catch (e) {
                log("message not accepted:", e.message);
            }
        }
        return accepted;
    }

    // ---- JSON-RPC

    async function rpcAnswer(request, fault) {
        const { method, params } = request;
        if (method === "getAddressInformation") {
            const address = parseAddress(params.address);
            const a = await accountOf(address);
            const result = applyOverrides("rpc", address, {
                "@type": "raw.fullAccountState",
                balance: a.balance.toString(),
                code: a.code ? a.code.toBoc().toString("base64") : "",
                data: a.data ? a.data.toBoc().toString("base64") : "",
                frozen_hash: "",
                sync_utime: blockchain.now,
                state: a.type === "active" ? "active" : a.type === "frozen" ? "frozen" : "uninitialized",
            });
            return [200, { ok: true, result }];
        }
        if (method === "runGetMethod") {
            const address = parseAddress(params.address);
            const stack = (params.stack || []).map((e) => {
                if (Array.isArray(e) && e[0] === "tvm.Slice") return { type: "slice", cell: Cell.fromBase64(e[1]) };
                if (Array.isArray(e) && e[0] === "num") return { type: "int", value: BigInt(e[1]) };
                throw new Error(`unknown stack entry ${JSON.stringify(e)}`);
            });
            const r = await runGet(address, params.method, stack);
            return [200, { ok: true, result: { "@type": "smc.runResult", gas_used: 0, stack: r.stack.map(stackEntry), exit_code: r.exitCode } }];
        }
        if (method === "getTransactions") {
            const address = parseAddress(params.address);
            const account = BigInt(`0x${address.hash.toString("hex")}`);
            let list = blockchain.transactions.filter((tx) => tx.address === account).slice().reverse();
            if (params.lt !== undefined || params.hash !== undefined) {
                const lt = BigInt(params.lt);
                const hash = Buffer.from(String(params.hash), "base64");
                const at = list.findIndex((tx) => tx.lt === lt && tx.hash().equals(hash));
                if (at < 0) return [200, { ok: false, error: "transaction not found" }];
                list = list.slice(at);
            }
            list = list.slice(0, Number(params.limit ?? 10));
            return [200, { ok: true, result: list.map(rpcTransaction) }];
        }
        if (method === "sendBoc") {
            const times = fault && fault.kind === "duplicate" ? 2 : 1;
            if (!(await sendExternal(params.boc, times))) {
                return [500, { ok: false, error: "external message not accepted" }];
            }
            return [200, { ok: true, result: { "@type": "ok" } }];
        }
        return [200, { ok: false, error: `unknown method ${method}` }];
    }

    // A transaction as the public API writes it; the clients read only "data".
    function rpcTransaction(tx) {
        const message = (m) => m ? {
            "@type": "raw.message",
            source: m.info.src ? m.info.src.toString() : "",
            destination: m.info.dest ? m.info.dest.toString() : "",
            value: m.info.type === "internal" ? m.info.value.coins.toString() : "0",
        } : null;
        return {
            "@type": "raw.transaction",
            utime: tx.now,
            data: tx.raw.toBoc().toString("base64"),
            transaction_id: { "@type": "internal.transactionId", lt: tx.lt.toString(), hash: tx.hash().toString("base64") },
            fee: tx.totalFees.coins.toString(),
            in_msg: message(tx.inMessage),
            out_msgs: [...tx.outMessages.values()].map(message),
        };
    }

    function checkRpcForm(request) {
        if (!sameKeys(request, ["id", "jsonrpc", "method", "params"])) deviation(`rpc: body keys ${JSON.stringify(Object.keys(request || {}))}`);
        if (request.id !== "1") deviation(`rpc: id ${JSON.stringify(request.id)}`);
        if (request.jsonrpc !== "2.0") deviation(`rpc: jsonrpc ${JSON.stringify(request.jsonrpc)}`);
        const keys = { getAddressInformation: [["address"]], runGetMethod: [["address", "method", "stack"]], sendBoc: [["boc"]],
                       getTransactions: [["address", "limit"], ["address", "limit", "lt", "hash"]] }[request.method];
        if (!keys) deviation(`rpc: method ${JSON.stringify(request.method)}`);
        else if (!keys.some((k) => sameKeys(request.params, k))) deviation(`rpc: params keys of ${request.method}`);
        if (request.method === "getTransactions" && request.params && "hash" in request.params && !isStandardBase64(request.params.hash)) {
            deviation("rpc: transaction hash is not standard base64 with padding");
        }
        const p = request.params || {};
        if ("address" in p) {
            try {
                const f = Address.parseFriendly(p.address);
                if (!f.isBounceable || f.isTestOnly) deviation(`rpc: address flags of ${p.address}`);
            } catch (e) {
                deviation(`rpc: address ${JSON.stringify(p.address)} is not friendly`);
            }
        }
        if ("boc" in p && !isStandardBase64(p.boc)) deviation("rpc: boc is not standard base64 with padding");
        for (const e of p.stack || []) {
            if (Array.isArray(e) && e[0] === "tvm.Slice" && !isStandardBase64(e[1])) deviation("rpc: slice is not standard base64 with padding");
        }
    }

    // ---- REST

    const accountPath = /^\/v2\/blockchain\/accounts\/([^/]+)$/;
    const walletDataPath = /^\/v2\/blockchain\/accounts\/([^/]+)\/methods\/get_wallet_data$/;

    function checkRawAddress(text) {
        if (!/^-?\d+:[0-9a-f]{64}$/.test(text)) deviation(`rest: address ${JSON.stringify(text)} is not raw lower case`);
    }

    async function restAnswer(method, url, body, fault) {
        let m;
        if (method === "GET" && (m = accountPath.exec(url))) {
            checkRawAddress(m[1]);
            const address = parseAddress(m[1]);
            const a = await accountOf(address);
            const object = { address: address.toRawString(), balance: a.balance, status: a.type };
            if (a.code) object.code = a.code.toBoc().toString("hex");
            if (a.data) object.data = a.data.toBoc().toString("hex");
            object.last_activity = blockchain.now;
            return [200, applyOverrides("rest", address, object)];
        }
        if (method === "GET" && (m = walletDataPath.exec(url))) {
            checkRawAddress(m[1]);
            const r = await runGet(parseAddress(m[1]), "get_wallet_data", []);
            return [200, { success: r.exitCode === 0 || r.exitCode === 1, exit_code: r.exitCode, stack: r.stack.map(restStackEntry) }];
        }
        if (method === "POST" && url === "/v2/blockchain/message") {
            const request = JSON.parse(body);
            if (!sameKeys(request, ["boc"])) deviation("rest: message body keys");
            if (!isStandardBase64(request.boc)) deviation("rest: boc is not standard base64 with padding");
            const times = fault && fault.kind === "duplicate" ? 2 : 1;
            if (!(await sendExternal(request.boc, times))) return [400, { error: "external message not accepted" }];
            return [200, {}];
        }
        return [404, { error: "not found" }];
    }

    // ---- faults

    function takeFault(surface, name) {
        const at = faults.findIndex((f) => f.surface === surface && (f.name === undefined || f.name === name) && f.n > 0);
        if (at < 0) return null;
        const fault = faults[at];
        fault.n -= 1;
        if (fault.n === 0) faults.splice(at, 1);
        return fault;
    }

    function faultBody(fault) {
        if (typeof fault.body_base64 === "string") return Buffer.from(fault.body_base64, "base64");
        if (typeof fault.filler === "number") return Buffer.alloc(fault.filler, 0x61);
        return Buffer.from(fault.body ?? "", "utf8");
    }

    // ---- the API server

    function readBody(req) {
        return new Promise((resolve, reject) => {
            const parts = [];
            let size = 0;
            req.on("data", (chunk) => {
                size += chunk.length;
                if (size > kMaxBody) {
                    reject(new Error("request body too large"));
                    req.destroy();
                } else parts.push(chunk);
            });
            req.on("end", () => resolve(Buffer.concat(parts)));
            req.on("error", reject);
        });
    }

    async function serveApi(req, res) {
        const body = await readBody(req);
        const host = (req.headers.host || "").split(":")[0];
        const url = req.url;
        const surface = host === "rest.ton.test" ? "rest" : "rpc";
        if (req.headers.accept !== "application/json") deviation(`${surface}: Accept ${JSON.stringify(req.headers.accept)}`);
        if (body.length > 0 && req.headers["content-type"] !== "application/json") deviation(`${surface}: Content-Type ${JSON.stringify(req.headers["content-type"])}`);

        let name = url;
        let rpcRequest = null;
        if (surface === "rpc") {
            if (req.method !== "POST" || url !== "/api/v2/jsonRPC") deviation(`rpc: ${req.method} ${url}`);
            try {
                rpcRequest = JSON.parse(body.toString("utf8"));
                name = rpcRequest.method;
                checkRpcForm(rpcRequest);
            } catch (e) {
                deviation(`rpc: body is not JSON: ${e.message}`);
            }
        } else if (req.method === "GET" && body.length > 0) {
            deviation(`rest: a body on GET ${url}`);
        }

        const entry = { surface, name, status: 0, time: blockchain.now };
        if (name === "sendBoc" && rpcRequest) entry.boc = rpcRequest.params?.boc;
        if (surface === "rest" && url === "/v2/blockchain/message") {
            try { entry.boc = JSON.parse(body.toString("utf8")).boc; } catch (e) { /* logged as a deviation */ }
        }
        requests.push(entry);

        const fault = takeFault(surface, name);
        if (fault && fault.kind === "hold") {
            // Neither applied nor answered until released; a client that gave up meanwhile finds
            // its connection gone, and the request is applied all the same.
            entry.status = "held";
            const drop = await new Promise((resolve) => held.push(resolve));
            if (drop) {
                entry.status = "dropped";
                req.socket.destroy();
                return;
            }
            entry.status = 0;
        }
        if (fault && fault.kind === "drop_request") {
            entry.status = "dropped";
            req.socket.destroy();
            return;
        }
        if (fault && fault.kind === "answer") {
            const bytes = faultBody(fault);
            entry.status = fault.status ?? 200;
            const headers = {};
            if (!fault.chunked) headers["Content-Length"] = bytes.length;
            res.writeHead(entry.status, headers);
            res.end(bytes);
            return;
        }
        let status, answer;
        try {
            [status, answer] = surface === "rpc"
                ? rpcRequest ? await rpcAnswer(rpcRequest, fault) : [400, { ok: false, error: "not JSON" }]
                : await restAnswer(req.method, url, body.toString("utf8"), fault);
        } catch (e) {
            log("request failed:", e.stack || e.message);
            [status, answer] = surface === "rpc" ? [200, { ok: false, error: e.message }] : [400, { error: e.message }];
        }
        entry.status = status;
        if (fault && fault.kind === "drop_answer") {
            entry.status = "answer dropped";
            req.socket.destroy();
            return;
        }
        const text = jsonText(answer);
        res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
        res.end(text);
    }

    // ---- control

    async function control(op) {
        switch (op.op) {
            case "time":
                if (op.set !== undefined) blockchain.now = Number(op.set);
                if (op.advance !== undefined) blockchain.now += Number(op.advance);
                return { time: blockchain.now };
            case "fund": {
                const to = parseAddress(op.address);
                await treasury.send({ to, value: BigInt(op.amount), bounce: false });
                return { ok: true };
            }
            case "place": {
                const address = parseAddress(op.address);
                await blockchain.setShardAccount(address, createShardAccount({
                    address,
                    code: Cell.fromBase64(op.code),
                    data: Cell.fromBase64(op.data),
                    balance: BigInt(op.balance ?? "1000000000"),
                }));
                return { ok: true };
            }
            case "jetton": {
                const master = parseAddress(op.master);
                await jetton.placeMaster(blockchain, master);
                const wallets = [];
                for (const m of op.mints || []) {
                    const owner = parseAddress(m.owner);
                    await jetton.mint(blockchain, master, owner, BigInt(m.amount), treasury.address);
                    const wallet = await jetton.jettonWalletAddress(owner, master);
                    const state = await accountOf(wallet);
                    if (state.type !== "active") throw new Error(`the mint deployed no wallet at ${wallet.toRawString()}`);
                    wallets.push(wallet.toRawString());
                }
                return { wallets };
            }
            case "account": {
                const a = await accountOf(parseAddress(op.address));
                return {
                    balance: a.balance.toString(),
                    state: a.type,
                    data: a.data ? a.data.toBoc().toString("base64") : null,
                    code_hash: a.code ? a.code.hash().toString("hex") : null,
                };
            }
            case "override":
                if (!["rpc", "rest"].includes(op.surface)) throw new Error("surface must be rpc or rest");
                if (!["state", "balance", "data", "sync_utime"].includes(op.key)) throw new Error(`cannot override ${op.key}`);
                overrides.push({ surface: op.surface, address: parseAddress(op.address).toRawString(), key: op.key, value: op.value, drop: op.drop === true });
                return { ok: true };
            case "fault":
                if (!["rpc", "rest"].includes(op.surface)) throw new Error("surface must be rpc or rest");
                if (!["drop_request", "drop_answer", "duplicate", "answer", "hold"].includes(op.kind)) throw new Error(`unknown fault ${op.kind}`);
                faults.push({ ...op, n: Number(op.n ?? 1) });
                return { ok: true };
            case "log":
                return { requests, deviations, held: held.length };
            case "release": {
                const n = Math.min(Number(op.n ?? 1), held.length);
                for (const resume of held.splice(0, n)) resume(op.drop === true);
                return { released: n, held: held.length };
            }
            case "reset":
                overrides = [];
                faults = [];
                // A held request of an earlier test is let go unapplied.
                for (const resume of held.splice(0)) resume(true);
                return { ok: true };
            default:
                throw new Error(`unknown op ${op.op}`);
        }
    }

    const api = https.createServer({ cert: fs.readFileSync(arg("--cert")), key: fs.readFileSync(arg("--key")) }, (req, res) => {
        serveApi(req, res).catch((e) => {
            log("api:", e.stack || e.message);
            req.socket.destroy();
        });
    });
    const controlServer = http.createServer(async (req, res) => {
        let status = 200, answer;
        try {
            const body = await readBody(req);
            answer = await control(JSON.parse(body.toString("utf8")));
        } catch (e) {
            log("control:", e.stack || e.message);
            status = 400;
            answer = { error: e.message };
        }
        const text = jsonText(answer);
        res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
        res.end(text);
    });

    await new Promise((resolve) => api.listen(0, "127.0.0.1", resolve));
    await new Promise((resolve) => controlServer.listen(0, "127.0.0.1", resolve));
    process.stdout.write(`${JSON.stringify({ api_port: api.address().port, control_port: controlServer.address().port })}\n`);

    process.stdin.on("end", () => process.exit(0));
    process.stdin.on("close", () => process.exit(0));
    process.stdin.resume();
}

main().catch((e) => {
    log(e.stack || e.message);
    process.exit(1);
});
