#!/usr/bin/env node
// Reference figures for the OPC UA client benchmark: the same small reads and writes done by a
// node-opcua client, one request at a time, with the CPU time this process spends per operation.
//
//   node bench/node_client_bench.js [--endpoint opc.tcp://127.0.0.1:<port> --namespace <index>]
//        [--user Administrator] [--password Peer-Secret-1] [--count 2000] [--warmup 1000]
//        [--security None|Sign|SignAndEncrypt]
//
// node-opcua is loaded from tests/peers/node_modules (installed by scripts/install-deps or
// `npm ci` in tests/peers); no NODE_PATH is needed, the script resolves it relative to itself.
// Without --endpoint it starts tests/peers/opcua-server.js itself in a temp folder (with the
// given password) and stops it at the end; the C++ benchmark passes the endpoint and namespace of
// the peer it started, so both clients meet the same server.
//
// Prints one JSON object on stdout:
//   {"client":"node-opcua 2.182.2","security":"None","count":N,
//    "results":[{"op":"read","type":"Int32","ops_per_s":..,"cpu_us_per_op":..,"wall_us_per_op":..},..]}
// cpu_us_per_op is user + system CPU of this node process (process.cpuUsage) divided by the count.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { createRequire } = require("node:module");
const util = require("node:util");

// node-opcua writes its notices with console.*; stdout carries only the JSON result.
for (const name of ["log", "info", "warn", "debug"]) {
  console[name] = (...args) => process.stderr.write(`${util.format(...args)}\n`);
}

const peersDir = path.join(__dirname, "..", "tests", "peers");
const peerRequire = createRequire(path.join(peersDir, "package.json"));
const {
  OPCUAClient,
  OPCUACertificateManager,
  MessageSecurityMode,
  SecurityPolicy,
  AttributeIds,
  DataType,
  UserTokenType,
} = peerRequire("node-opcua");
const opcuaVersion = peerRequire("node-opcua/package.json").version;

function parseArgs(argv) {
  const opts = {
    endpoint: "",
    namespace: -1,
    user: "Administrator",
    password: "Peer-Secret-1",
    count: 2000,
    warmup: 1000,
    security: "None",
  };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, "");
    const value = argv[i + 1];
    if (!(key in opts) || value === undefined) throw new Error(`bad option ${argv[i]}`);
    opts[key] = typeof opts[key] === "number" ? Number.parseInt(value, 10) : value;
  }
  if (!["None", "Sign", "SignAndEncrypt"].includes(opts.security)) throw new Error(`bad --security ${opts.security}`);
  if (opts.endpoint && opts.namespace < 0) throw new Error("--namespace is required with --endpoint");
  return opts;
}

// Starts the test peer; resolves with {endpoint, namespace, stop}.
function startPeer(dir, password) {
  return new Promise((resolve, reject) => {
    const child = spawn(
      process.execPath,
      [path.join(peersDir, "opcua-server.js"), "--dir", dir, "--port", "0", "--password", password],
      { stdio: ["pipe", "pipe", "inherit"] }
    );
    let buffered = "";
    let namespace = -1;
    child.on("exit", (code) => reject(new Error(`peer exited with ${code}`)));
    child.stdout.on("data", (data) => {
      buffered += data.toString();
      let nl;
      while ((nl = buffered.indexOf("\n")) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        if (line.startsWith("NAMESPACE ")) namespace = Number.parseInt(line.split(" ")[1], 10);
        if (line.startsWith("ENDPOINT ")) {
          resolve({ endpoint: line.slice(9), namespace, stop: () => child.stdin.end() });
        }
      }
    });
  });
}

// node-opcua keeps working in the background for a few seconds after the first connect (certificate
// store housekeeping); measuring then would charge that CPU to the operations. Waits until three
// 250 ms windows in a row use under 5 % CPU each (at most 20 s).
async function settle() {
  const deadline = Date.now() + 20000;
  let quiet = 0;
  while (quiet < 3 && Date.now() < deadline) {
    const cpu0 = process.cpuUsage();
    await new Promise((resolve) => setTimeout(resolve, 250));
    const cpu = process.cpuUsage(cpu0);
    quiet = cpu.user + cpu.system < 12500 ? quiet + 1 : 0;
  }
}

async function measure(op, type, count, fn) {
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < count; i++) await fn(i);
  const wallUs = Number(process.hrtime.bigint() - t0) / 1000;
  const cpu = process.cpuUsage(cpu0);
  return {
    op,
    type,
    ops_per_s: Math.round((count / wallUs) * 1e6),
    cpu_us_per_op: Number(((cpu.user + cpu.system) / count).toFixed(1)),
    wall_us_per_op: Number((wallUs / count).toFixed(1)),
  };
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "verkbro-node-bench-"));
  let peer;
  let client;
  try {
    if (!opts.endpoint) {
      peer = await startPeer(path.join(tmp, "peer"), opts.password);
      opts.endpoint = peer.endpoint;
      opts.namespace = peer.namespace;
    }
    const clientCertificateManager = new OPCUACertificateManager({
      rootFolder: path.join(tmp, "client-pki"),
      automaticallyAcceptUnknownCertificate: true,
    });
    client = OPCUAClient.create({
      applicationName: "node-opcua bench client",
      endpointMustExist: false,
      securityMode: MessageSecurityMode[opts.security],
      securityPolicy: opts.security === "None" ? SecurityPolicy.None : SecurityPolicy.Basic256Sha256,
      connectionStrategy: { maxRetry: 0 },
      clientCertificateManager,
    });
    await client.connect(opts.endpoint);
    const session = await client.createSession({
      type: UserTokenType.UserName,
      userName: opts.user,
      password: opts.password,
    });

    const node = (name) => `ns=${opts.namespace};s=Types.${name}`;
    const readOf = (name) => async () => {
      const dv = await session.read({ nodeId: node(name), attributeId: AttributeIds.Value });
      if (!dv.statusCode.isGood()) throw new Error(`read ${name}: ${dv.statusCode.toString()}`);
    };
    const writeOf = (name, dataType, valueOf) => async (i) => {
      const status = await session.write({
        nodeId: node(name),
        attributeId: AttributeIds.Value,
        value: { value: { dataType, value: valueOf(i) } },
      });
      if (!status.isGood()) throw new Error(`write ${name}: ${status.toString()}`);
    };
    const cases = [
      ["read", "Int32", readOf("Int32")],
      ["write", "Int32", writeOf("Int32", DataType.Int32, (i) => i)],
      ["read", "String", readOf("String")],
      ["write", "String", writeOf("String", DataType.String, (i) => `value ${i}`)],
    ];
    // Warm every path up first (JIT), then wait for quiet, then measure.
    for (const [, , fn] of cases) {
      for (let i = 0; i < opts.warmup; i++) await fn(i);
    }
    await settle();
    const results = [];
    for (const [op, type, fn] of cases) results.push(await measure(op, type, opts.count, fn));
    await session.close();
    process.stdout.write(
      `${JSON.stringify({
        client: `node-opcua ${opcuaVersion}`,
        security: opts.security,
        endpoint: opts.endpoint,
        count: opts.count,
        results,
      })}\n`
    );
  } finally {
    if (client) await client.disconnect().catch(() => {});
    if (peer) peer.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    process.stderr.write(`node_client_bench: ${err && err.stack ? err.stack : err}\n`);
    process.exit(1);
  }
);
