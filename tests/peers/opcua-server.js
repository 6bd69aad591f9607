#!/usr/bin/env node
// OPC UA server the tests talk to: a real, independent node-opcua server on loopback.
//
//   node tests/peers/opcua-server.js --dir <folder> [--port 0] [--user Administrator]
//        --password <password> [--machines 1,2,...]
//
// --dir       folder for the server's PKI ("<dir>/pki", "<dir>/user-pki") and its certificate copy
//             ("<dir>/server-certificate.der"); the test's own temp folder.
// --port      TCP port on 127.0.0.1; 0 (default) lets the kernel pick a free one at bind time, so
//             parallel tests never race for a port. The port actually bound is reported.
// --user      the one user name accepted (anonymous logins are refused).
// --password  that user's password.
// --machines  comma-separated machine numbers; each gets the "M<nnnn>.*" variable trees.
// --sap-dir   runs the SAP relay service on each "M<nnnn>.Sap" (sap-relay.js), answering from
//             <folder>/scenario.json (sap-scenario.md) and journaling to <folder>/journal.txt.
//
// When ready it prints, in this order, one line each on stdout:
//   NAMESPACE <index> <uri>       our namespace (registered last)
//   CERTIFICATE <path>            DER file of the server's own certificate
//   ENDPOINT opc.tcp://127.0.0.1:<port>
// It exits when stdin closes (the test process went away) or on SIGTERM / SIGINT.
//
// Commands on stdin, one a line:
//   CALLS   prints "CALLS <request type>=<count> ...": the service requests served since the start,
//           by type ("ReadRequest", "WriteRequest", ...), so a test can see how many calls it made.
//
// Variables (String node ids in our namespace, all readable and writable by the user):
//   M<nnnn>.Torvex.{Request,Response,Alive,File,ReservedBy} String, M<nnnn>.Torvex.Handshake Int32,
//   the same under M<nnnn>.Sap. and M<nnnn>.Machine. (which also has Command String, CommandInt
//   Int32 and the String inputs and outputs of a machine request: i_ConfirmationID, i_OrderNo,
//   i_OpNo, i_DLPW, i_Material, i_ProgramID, i_SerialNo, i_BatchNo, i_FileName1-10,
//   i_FileName4Read1-10, o_ResponseType, o_ResponseMessage, o_ConfirmationID, o_OrderNo, o_OpNo,
//   o_Material, o_ProgramID, o_SerialNo, o_BatchNo, o_FileName1-10, o_PdfFile1-10,
//   o_PdfDesc1-10), and Types.<T> for each scalar type plus Types.StringArray. Machine 5317 also gets
//   the process cell's tags (addProcessCell). Types.ReadOnly (String) is
//   the one exception: readable only, so a write to it is refused with BadNotWritable.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const readline = require("node:readline");
const {
  OPCUAServer,
  OPCUACertificateManager,
  SecurityPolicy,
  MessageSecurityMode,
  DataType,
  Variant,
  VariantArrayType,
  makeAccessLevelFlag,
} = require("node-opcua");

const NAMESPACE_URI = "urn:verkbro:test-peer:variables";

function parseArgs(argv) {
  const opts = { port: 0, user: "Administrator", password: "", dir: "", machines: [1] };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    i++;
    switch (key) {
      case "--port":
        opts.port = Number.parseInt(value, 10);
        if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) {
          throw new Error(`bad port ${value}`);
        }
        break;
      case "--user":
        opts.user = value;
        break;
      case "--password":
        opts.password = value;
        break;
      case "--dir":
        opts.dir = value;
        break;
      case "--sap-dir":
        opts.sapDir = value;
        break;
      case "--machines":
        opts.machines = value
          .split(",")
          .filter((s) => s.trim() !== "")
          .map((s) => {
            const n = Number.parseInt(s, 10);
            if (!Number.isInteger(n) || n < 0 || n > 9999) throw new Error(`bad machine number ${s}`);
            return n;
          });
        break;
      default:
        throw new Error(`unknown option ${key}`);
    }
  }
  if (!opts.dir) throw new Error("--dir is required");
  return opts;
}

// Limits each way after HEL/ACK. The client's MaxMessageSize is the largest response it takes, so
// it is honoured as a ceiling; otherwise 64 MiB. Buffers up to 1 MiB, chunk counts up to 9000:
// messages of several MiB pass in both directions.
function adjustTransportLimits(hello) {
  const clamp = (v, lo, hi, dflt) => (v === 0 ? dflt : Math.max(lo, Math.min(hi, v)));
  const receiveBufferSize = clamp(hello.receiveBufferSize, 8192, 1024 * 1024, 64 * 1024);
  const sendBufferSize = clamp(hello.sendBufferSize, 8192, 1024 * 1024, 64 * 1024);
  const maxMessageSize = hello.maxMessageSize ? Math.min(hello.maxMessageSize, 64 * 1024 * 1024) : 64 * 1024 * 1024;
  const maxChunkCount = clamp(hello.maxChunkCount, 1, 9000, 9000);
  return { receiveBufferSize, sendBufferSize, maxMessageSize, maxChunkCount };
}

const RW = makeAccessLevelFlag("CurrentRead | CurrentWrite");

const READ_ONLY = makeAccessLevelFlag("CurrentRead");

function addVariable(ns, parent, nodeIdText, name, dataType, value, arrayType, access) {
  return ns.addVariable({
    componentOf: parent,
    nodeId: `s=${nodeIdText}`,
    browseName: name,
    dataType,
    valueRank: arrayType === VariantArrayType.Array ? 1 : -1,
    accessLevel: access || RW,
    userAccessLevel: access || RW,
    value: new Variant({
      dataType: DataType[dataType],
      arrayType: arrayType || VariantArrayType.Scalar,
      value,
    }),
  });
}

// The String inputs and outputs a machine request reads and writes below M<nnnn>.Machine.
function machineRequestVariables() {
  const names = ["i_ConfirmationID", "i_OrderNo", "i_OpNo", "i_DLPW", "i_Material", "i_ProgramID", "i_SerialNo",
    "i_BatchNo", "o_ResponseType", "o_ResponseMessage", "o_ConfirmationID", "o_OrderNo", "o_OpNo", "o_Material",
    "o_ProgramID", "o_SerialNo", "o_BatchNo"];
  for (let n = 1; n <= 10; n++) {
    names.push(`i_FileName${n}`, `i_FileName4Read${n}`, `o_FileName${n}`, `o_PdfFile${n}`, `o_PdfDesc${n}`);
  }
  return names;
}

// The process cell of machine 5317: its control tags and a few process tags of different types,
// named from the namespace root ("M5317_Machine.ALF.Kontrolltags.<tag>", "...ALF.Prosess.<tag>").
// Process tags P001 to P200 (Int32) serve the bulk benchmark.
function addProcessCell(ns, objects) {
  const cell = ns.addFolder(objects, { nodeId: "s=M5317_Machine.ALF", browseName: "ALF" });
  const control = ns.addFolder(cell, { nodeId: "s=M5317_Machine.ALF.Kontrolltags", browseName: "Kontrolltags" });
  const controlTags = [
    ["String", ["ReseptGet", "ReseptSave", "RobotSave", "Robot_Update", "ReseptGetMsg", "ReseptSaveMsg",
      "RobotSaveMsg", "Robot_UpdateMsg", "Prosess_Versjon", "Programidentifikasjon_1", "Passord", "Product",
      "Robot_Versjon", "Robot_Passord"], ""],
    ["Int32", ["Order_Started", "Order_Ended", "ConfirmationID", "Order", "OrdreNummer", "Materialnummer",
      "Robot_ConfirmationID", "Robot_Order", "Operation_Started", "Operation_Ended", "Number_OK_Vanes"], 0],
    ["Int16", ["Operation", "OperasjonsNummer", "Antall_Vanes", "MaskinNummer", "Robot_Operation"], 0],
  ];
  for (const [type, names, initial] of controlTags) {
    for (const name of names) {
      addVariable(ns, control, `M5317_Machine.ALF.Kontrolltags.${name}`, name, type, initial);
    }
  }
  const process = ns.addFolder(cell, { nodeId: "s=M5317_Machine.ALF.Prosess", browseName: "Prosess" });
  const processTags = [
    ["Temp1", "Int16", 250],
    ["Tid", "Float", 12.5],
    ["Aktiv", "Boolean", true],
    ["Navn", "String", "Lodd"],
    ["Vekt", "Double", 1.25],
    ["Ventil", "Byte", 0],
  ];
  for (let i = 1; i <= 200; i++) processTags.push([`P${String(i).padStart(3, "0")}`, "Int32", i]);
  for (const [name, type, initial] of processTags) {
    addVariable(ns, process, `M5317_Machine.ALF.Prosess.${name}`, name, type, initial);
  }
}

function buildAddressSpace(addressSpace, machines) {
  const ns = addressSpace.registerNamespace(NAMESPACE_URI);
  const objects = addressSpace.rootFolder.objects;

  for (const number of machines) {
    const m = `M${String(number).padStart(4, "0")}`;
    const machineFolder = ns.addFolder(objects, { nodeId: `s=${m}`, browseName: m });
    for (const group of ["Torvex", "Sap", "Machine"]) {
      const prefix = `${m}.${group}`;
      const folder = ns.addFolder(machineFolder, { nodeId: `s=${prefix}`, browseName: group });
      for (const name of ["Request", "Response", "Alive", "File", "ReservedBy"]) {
        addVariable(ns, folder, `${prefix}.${name}`, name, "String", "");
      }
      addVariable(ns, folder, `${prefix}.Handshake`, "Handshake", "Int32", 0);
      if (group === "Machine") {
        addVariable(ns, folder, `${prefix}.Command`, "Command", "String", "");
        addVariable(ns, folder, `${prefix}.CommandInt`, "CommandInt", "Int32", 0);
        for (const name of machineRequestVariables()) addVariable(ns, folder, `${prefix}.${name}`, name, "String", "");
      }
    }
  }

  if (machines.includes(5317)) addProcessCell(ns, objects);

  const types = ns.addFolder(objects, { nodeId: "s=Types", browseName: "Types" });
  const scalars = [
    ["Boolean", false],
    ["SByte", 0],
    ["Byte", 0],
    ["Int16", 0],
    ["UInt16", 0],
    ["Int32", 0],
    ["UInt32", 0],
    ["Int64", [0, 0]],
    ["Float", 0],
    ["Double", 0],
    ["String", ""],
    ["DateTime", new Date(Date.UTC(2000, 0, 1))],
  ];
  for (const [type, initial] of scalars) {
    addVariable(ns, types, `Types.${type}`, type, type, initial);
  }
  addVariable(ns, types, "Types.StringArray", "StringArray", "String", ["a", "b", "c"], VariantArrayType.Array);
  addVariable(ns, types, "Types.ReadOnly", "ReadOnly", "String", "fixed", VariantArrayType.Scalar, READ_ONLY);
  return ns.index;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.dir, { recursive: true });

  const serverCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(opts.dir, "pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  const userCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(opts.dir, "user-pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await serverCertificateManager.initialize();
  await userCertificateManager.initialize();

  const server = new OPCUAServer({
    port: opts.port,
    host: "127.0.0.1",
    hostname: "127.0.0.1",
    serverCertificateManager,
    userCertificateManager,
    serverInfo: {
      applicationUri: "urn:verkbro:test-peer",
      productUri: "urn:verkbro:test-peer",
      applicationName: { text: "Verkbro test peer", locale: "en" },
    },
    buildInfo: { productName: "Verkbro test peer", manufacturerName: "Verkbro tests" },
    allowAnonymous: false,
    securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic256Sha256],
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
    userManager: {
      isValidUser: (userName, password) => userName === opts.user && password === opts.password,
    },
    transportSettings: { adjustTransportLimits },
    maxConnectionsPerEndpoint: 200,
    serverCapabilities: {
      maxSessions: 200,
      maxStringLength: 16 * 1024 * 1024,
      maxByteStringLength: 16 * 1024 * 1024,
      operationLimits: {
        maxNodesPerRead: 20000,
        maxNodesPerWrite: 20000,
      },
    },
    disableDiscovery: true,
  });

  await server.initialize();
  const nsIndex = buildAddressSpace(server.engine.addressSpace, opts.machines);
  // Each session's end, so a test can wait for the server to drop an idle session.
  server.on("create_session", (session) => {
    session.on("session_closed", (_session, _deleteSubscriptions, reason) => {
      process.stdout.write(`SESSION CLOSED ${session.sessionName} ${reason}\n`);
    });
  });
  // Every service request, counted by type for the "CALLS" command.
  const serviceCalls = new Map();
  server.on("request", (request) => {
    const type = request.schema.name;
    serviceCalls.set(type, (serviceCalls.get(type) || 0) + 1);
  });
  if (opts.sapDir) {
    const { attachSapRelay } = require("./sap-relay.js");
    const addressSpace = server.engine.addressSpace;
    attachSapRelay(addressSpace, addressSpace.getNamespace(NAMESPACE_URI), opts.machines, opts.sapDir);
  }

  await server.start();
  // With port 0 the endpoint learns the bound port from its own listening socket.
  const port = server.endpoints[0].port;
  if (!port) throw new Error("server did not report its port");

  const certificatePath = path.join(opts.dir, "server-certificate.der");
  fs.writeFileSync(certificatePath, server.getCertificate());

  const nsArray = server.engine.addressSpace.getNamespaceArray();
  if (nsIndex !== nsArray.length - 1) throw new Error("our namespace is not the last one");

  process.stdout.write(`NAMESPACE ${nsIndex} ${NAMESPACE_URI}\n`);
  process.stdout.write(`CERTIFICATE ${certificatePath}\n`);
  process.stdout.write(`ENDPOINT opc.tcp://127.0.0.1:${port}\n`);
  serving = true;

  let stopping = false;
  const stop = (why) => {
    if (stopping) return;
    stopping = true;
    process.stdout.write(`STOPPING ${why}\n`);
    // Never hang on shutdown: whatever the server does, the process ends shortly.
    setTimeout(() => process.exit(0), 2000).unref();
    server.shutdown(0).then(
      () => process.exit(0),
      () => process.exit(0)
    );
  };
  process.on("SIGTERM", () => stop("SIGTERM"));
  process.on("SIGINT", () => stop("SIGINT"));
  process.stdin.on("end", () => stop("stdin closed"));
  process.stdin.on("error", () => stop("stdin error"));
  readline.createInterface({ input: process.stdin }).on("line", (line) => {
    if (line.trim() === "CALLS") {
      const counts = [...serviceCalls].map(([type, count]) => `${type}=${count}`);
      process.stdout.write(`CALLS ${counts.join(" ")}\n`);
    }
  });
}

// Once serving, a stray error (a client sending garbage, say) is logged and the server goes on, so
// one bad connection does not take the peer away from the other tests; before that it is fatal.
let serving = false;
function stray(kind) {
  return (err) => {
    process.stderr.write(`${kind}: ${err && err.stack ? err.stack : err}\n`);
    if (!serving) process.exit(1);
  };
}
process.on("unhandledRejection", stray("unhandled rejection"));
process.on("uncaughtException", stray("uncaught exception"));

main().catch((err) => {
  process.stderr.write(`FAILED ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
