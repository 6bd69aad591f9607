// The SAP web service for the SOAP tests: the npm package "soap" serving sap-interface.wsdl on
// 127.0.0.1, answering every operation from the scenario file (sap-scenario.md).
//
//   node sap-soap-server.js --dir <folder> [--port N]
//
// <folder>/scenario.json is read anew for every request. Each request body is journaled raw as
// <folder>/soap/<nnnn>-<operation>.xml (numbered from 0001), and the two attachments of a
// registration are stored below <folder>/received/ under the last component of their names.
// SOAP faults of this peer's own kind, in the scenario's "faults":
//   "soap": { "<operation>": { "faultstring": "...", "statusCode": 500 } }
// a Fault instead of the answer (HTTP 200 unless statusCode says otherwise).
//
// When ready it prints "ENDPOINT http://127.0.0.1:<port>/scripts/sapintf.dll/soap/ISapInterface"
// on stdout. It exits when stdin closes (the test process went away) or on SIGTERM / SIGINT.
"use strict";

const fs = require("fs");
const http = require("http");
const path = require("path");
const soap = require("soap");

const PATH = "/scripts/sapintf.dll/soap/ISapInterface";
const OPERATIONS = [
  "RequestOrder", "RequestOrderOperation", "RegisterMasterDocument", "RequestMasterDocument",
  "ConfirmOperation", "Alert", "SetOperationStatus",
];

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const dir = option("--dir");
if (!dir) {
  process.stderr.write("usage: sap-soap-server.js --dir <folder> [--port N]\n");
  process.exit(2);
}
const port = Number(option("--port", "0"));
const wsdlXml = fs.readFileSync(path.join(__dirname, "sap-interface.wsdl"), "utf8");

// The output fields of each response type, in the order the WSDL lists them.
const outputs = {};
for (const op of OPERATIONS) {
  const type = wsdlXml.match(new RegExp(`<xsd:complexType name="T${op}Response">([\\s\\S]*?)</xsd:complexType>`))[1];
  outputs[op] = [...type.matchAll(/<xsd:element name="(\w+)" type="xsd:(\w+)"/g)].map((m) => ({ name: m[1], type: m[2] }));
}

function scenario() {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, "scenario.json"), "utf8"));
  } catch (e) {
    if (e.code === "ENOENT") return {};
    throw e;
  }
}

// An argument as the soap package hands it over: a plain value, or {attributes, $value} when the
// element carried attributes (our client types every element); no $value when it was empty.
function unwrap(v) {
  if (v === null || v === undefined) return "";
  if (typeof v === "object") return "$value" in v ? String(v.$value) : "";
  return String(v);
}

// The answer of an operation entry: its first case whose "when" inputs all match the request's,
// else the entry itself (sap-scenario.md).
function chosen(entry, input) {
  for (const c of entry.cases || []) {
    if (Object.entries(c.when || {}).every(([field, text]) => input(field) === String(text))) return c;
  }
  return entry;
}

function fileBytes(files, name) {
  const f = files && files[name];
  if (!f) return null;
  if (f.text !== undefined) return Buffer.from(f.text, "utf8");
  if (f.base64 !== undefined) return Buffer.from(f.base64, "base64");
  if (f.path !== undefined) return fs.readFileSync(f.path);
  return null;
}

// The byte field that carries the file named in each name field.
const ATTACHMENTS = {
  o_AttachmentName: "o_BinAttachment", o_AttachmentName2: "o_BinAttachment2", o_AttachmentName3: "o_BinAttachment3",
};

function store(name, base64) {
  if (!name) return;
  const received = path.join(dir, "received");
  fs.mkdirSync(received, { recursive: true });
  fs.writeFileSync(path.join(received, path.basename(name.replace(/\\/g, "/"))), Buffer.from(base64, "base64"));
}

function answer(op, args) {
  const s = scenario();
  const fault = s.faults && s.faults.soap && s.faults.soap[op];
  if (fault) {
    throw { Fault: { faultcode: "SOAP-ENV:Server", faultstring: fault.faultstring || "", statusCode: fault.statusCode || 200 } };
  }
  const value = args && args.Value ? args.Value : {};
  if (op === "RegisterMasterDocument") {
    store(unwrap(value.i_AttachmentName), unwrap(value.i_Attachment));
    store(unwrap(value.i_AttachmentName4Read), unwrap(value.i_Attachment4Read));
  }
  const given = chosen((s.operations && s.operations[op]) || {}, (field) => unwrap(value[field])).outputs || {};
  const lower = {};
  for (const k of Object.keys(given)) lower[k.toLowerCase()] = given[k];
  const text = (name) => (name in given ? String(given[name]) : name.toLowerCase() in lower ? String(lower[name.toLowerCase()]) : "");
  const result = {};
  for (const field of outputs[op]) result[field.name] = text(field.name);
  for (const [nameField, bytesField] of Object.entries(ATTACHMENTS)) {
    if (!(bytesField in result) || !result[nameField]) continue;
    const bytes = fileBytes(s.files, result[nameField]);
    if (bytes) result[bytesField] = bytes.toString("base64");
  }
  if (op === "RequestMasterDocument" && result.o_AttachmentName) {
    const bytes = fileBytes(s.files, result.o_AttachmentName);
    if (bytes) result.o_Attachment = bytes.toString("base64");
  }
  return { return: result };
}

const service = {};
for (const op of OPERATIONS) service[op] = (args) => answer(op, args);

let journaled = 0;
const server = http.createServer((req, res) => {
  res.statusCode = 404;
  res.end();
});
server.listen(port, "127.0.0.1", () => {
  const soapServer = soap.listen(server, PATH, { ISapInterfaceservice: { ISapInterfacePort: service } }, wsdlXml);
  soapServer.log = (type, data, req) => {
    if (type !== "received") return;
    const action = String((req && req.headers && req.headers.soapaction) || "").replace(/"/g, "");
    const op = action.slice(action.indexOf("#") + 1).replace(/[^A-Za-z]/g, "") || "Unknown";
    journaled += 1;
    const journal = path.join(dir, "soap");
    fs.mkdirSync(journal, { recursive: true });
    fs.writeFileSync(path.join(journal, `${String(journaled).padStart(4, "0")}-${op}.xml`), data);
  };
  process.stdout.write(`ENDPOINT http://127.0.0.1:${server.address().port}${PATH}\n`);
});

function stop(why) {
  process.stdout.write(`STOPPING ${why}\n`);
  server.close();
  process.exit(0);
}
process.on("SIGTERM", () => stop("SIGTERM"));
process.on("SIGINT", () => stop("SIGINT"));
process.stdin.on("end", () => stop("stdin closed"));
process.stdin.on("error", () => stop("stdin error"));
process.stdin.resume();
