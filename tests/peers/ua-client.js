// What the command-line OPC UA clients in this folder share: their option parsing, the connection
// and session to the server, and the namespace lookup.
"use strict";

const os = require("node:os");
const path = require("node:path");
const {
  OPCUAClient,
  OPCUACertificateManager,
  MessageSecurityMode,
  SecurityPolicy,
  UserTokenType,
  AttributeIds,
} = require("node-opcua");

// A bad command line.
class Usage extends Error {}
// The server could not be reached or refused the session.
class NoConnection extends Error {}

// The options every client takes, with their defaults; `name` picks the default PKI folder.
function commonOptions(name) {
  return {
    endpoint: "",
    user: "Administrator",
    password: "",
    machine: 1,
    security: "0",
    namespace: "",
    timeout: 60,
    pki: path.join(os.tmpdir(), `verkbro-${name}-pki`),
  };
}

const COMMON_KEYS = {
  "--endpoint": "endpoint",
  "--user": "user",
  "--password": "password",
  "--machine": "machine",
  "--security": "security",
  "--namespace": "namespace",
  "--timeout": "timeout",
  "--pki": "pki",
};

// Fills `opts` from argv. `keys` maps further options to fields; those in `numbers` take a number
// >= 0, those in `lists` may repeat and collect into an array. Any other argument goes to
// `positional(arg)`, which throws Usage when it takes none. --endpoint is required and --machine
// must be 0..9999.
function parseOptions(argv, opts, { keys = {}, numbers = [], lists = [], positional } = {}) {
  const all = { ...COMMON_KEYS, ...keys };
  const numeric = new Set(["--machine", "--timeout", ...numbers]);
  const repeated = new Set(lists);
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (!Object.prototype.hasOwnProperty.call(all, arg)) {
      if (!positional) throw new Usage(`unexpected argument ${arg}`);
      positional(arg);
      continue;
    }
    const value = argv[++i];
    if (value === undefined) throw new Usage(`missing value for ${arg}`);
    if (numeric.has(arg)) {
      const n = Number(value);
      if (value.trim() === "" || !Number.isFinite(n) || n < 0) throw new Usage(`bad number for ${arg}: ${value}`);
      opts[all[arg]] = n;
    } else if (repeated.has(arg)) {
      opts[all[arg]].push(value);
    } else {
      opts[all[arg]] = value;
    }
  }
  if (!opts.endpoint) throw new Usage("--endpoint is required");
  if (!Number.isInteger(opts.machine) || opts.machine > 9999) throw new Usage("--machine must be 0..9999");
  return opts;
}

// The index of the wanted namespace (an index or a URI, case-insensitive); "" is the last of the
// server's table.
async function namespaceIndexOf(session, wanted) {
  const dv = await session.read({ nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value });
  const table = dv.value.value || [];
  if (wanted === "") return table.length - 1;
  if (/^\d+$/.test(wanted)) return Number(wanted);
  const i = table.findIndex((uri) => uri.toLowerCase() === wanted.toLowerCase());
  if (i < 0) throw new Usage(`namespace ${wanted} is not in the server's table`);
  return i;
}

// Connects to opts.endpoint (no retries) and opens a session as opts.user; with --security 1
// Basic256Sha256 and SignAndEncrypt. Resolves { session, namespaceIndex, close() }; rejects with
// NoConnection when the server cannot be reached or refuses the session.
async function openSession(opts, applicationName) {
  const secure = opts.security === "1";
  const client = OPCUAClient.create({
    applicationName,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 500 },
    securityMode: secure ? MessageSecurityMode.SignAndEncrypt : MessageSecurityMode.None,
    securityPolicy: secure ? SecurityPolicy.Basic256Sha256 : SecurityPolicy.None,
    clientCertificateManager: new OPCUACertificateManager({
      rootFolder: opts.pki,
      automaticallyAcceptUnknownCertificate: true,
    }),
  });
  try {
    await client.connect(opts.endpoint);
  } catch (err) {
    throw new NoConnection(`no connection to ${opts.endpoint}: ${err.message}`);
  }
  let session;
  try {
    session = await client.createSession({
      type: UserTokenType.UserName,
      userName: opts.user,
      password: opts.password,
    });
  } catch (err) {
    await client.disconnect().catch(() => {});
    throw new NoConnection(`no session on ${opts.endpoint}: ${err.message}`);
  }
  const close = async () => {
    await session.close().catch(() => {});
    await client.disconnect().catch(() => {});
  };
  try {
    return { session, namespaceIndex: await namespaceIndexOf(session, opts.namespace), close };
  } catch (err) {
    await close();
    throw err;
  }
}

// The program's whole run: its arguments parsed, then run; a bad argument or a failure is one line
// on stderr headed by the program's name, and exit status 1. Resolves to the exit status.
async function runProgram(name, parseArgs, run) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${name}: ${err.message}\n`);
    return 1;
  }
  try {
    return await run(opts);
  } catch (err) {
    process.stderr.write(`${name}: ${err && err.message ? err.message : err}\n`);
    return 1;
  }
}

module.exports = { Usage, NoConnection, commonOptions, parseOptions, openSession, runProgram };
