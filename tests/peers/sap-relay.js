// The relay service behind the device "Sap" of each machine, run inside the OPC UA test server
// (opcua-server.js --sap-dir <folder>). It is the answering side of the command convention toward
// the SAP link: "Kontakt" is answered "OK"; "LagreFil;<name>" receives a file through the chunked
// transfer and answers "OK"; "HentFil;<name>" sends one and answers "OK"; an operation name
// ("RequestOrderOperation", ...) writes the operation's outputs below "<Op>." and answers "OK".
// What it answers comes from <folder>/scenario.json, read anew for each command (sap-scenario.md).
//
// Every write a client makes below "M<nnnn>.Sap." is journaled in order to <folder>/journal.txt;
// uploads are stored in <folder>/received/.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { DataType, AttributeIds } = require("node-opcua");
const { sendRaw, receive, TransferFailed } = require("./remote-client.js");

// A transfer gives up after this long without a chunk (101 polls of 100 ms).
const CHUNK_TIMEOUT_MS = 10100;

// The input and output fields of each operation, as the SAP link names them.
const FIELDS = {
  RequestOrderOperation: {
    inputs: [
      "i_System", "i_ConfirmationID", "i_SequenceNo", "i_OrderNo", "i_OpNo", "i_WorkCenterID", "i_Machine",
      "i_FikstureNo", "i_DocumentPart", "i_DocumentType", "i_Extension", "i_DLPW", "i_MessageLanguage",
      "i_OperationMode",
    ],
    outputs: [
      "o_workcenterid", "o_orderno", "o_batchno", "o_materialid", "o_materialname", "o_serialno", "o_orderopnqty",
      "o_opno", "o_opnstatus", "o_extension", "o_confirmationid", "o_opaltno", "o_group", "o_groupctr",
      "o_opnduration", "o_programid", "o_prtid", "o_documentnumber", "o_documenttype", "o_documentpart",
      "o_documentversion", "o_documentstatus", "o_attachmentname", "o_documentdescription", "o_DocumentPart",
      "o_attachmentname2", "o_documentversion2", "o_documentdescription2", "o_DocumentPart2", "o_attachmentname3",
      "o_documentversion3", "o_documentdescription3", "o_DocumentPart3", "o_OrderOpnQty", "o_FikstureNo",
      "o_ChangeNo", "o_PWRequired", "o_OperationList", "o_DocumentList", "o_ResponseMessage", "o_ResponseType",
    ],
  },
  RequestMasterDocument: {
    inputs: [
      "i_System", "i_DocumentNumber", "i_DocumentType", "i_DocumentPart", "i_DocumentVersion", "i_DocumentStatus",
      "i_ObjectID", "i_WorkCenterID", "i_Machine", "i_Extension", "i_DLPW", "i_MessageLanguage",
    ],
    outputs: [
      "o_WorkCenterID", "o_Machine", "o_extension", "o_programid", "o_prtid", "o_documentnumber", "o_documenttype",
      "o_documentpart", "o_documentversion", "o_documentstatus", "o_attachmentname", "o_attachmenttype",
      "o_documentdescription", "o_ResponseType", "o_ResponseMessage",
    ],
  },
  RegisterMasterDocument: {
    inputs: [
      "i_System", "i_SourceSystem", "i_Material", "i_WorkCenterID", "i_Machine", "i_OrderNo", "i_OpNo",
      "i_ProgramID", "i_SerialNo", "i_BatchNo", "i_OrderOpnQty", "i_OpAltNo", "i_OpnStatus", "i_DocumentNumber",
      "i_DocumentType", "i_DocumentPart", "i_DocumentVersion", "i_DocumentStatus", "i_DocumentDescription",
      "i_Extension", "i_LinkDocument", "i_AttachmentName", "i_AttachmentType", "i_Extension4Read",
      "i_AttachmentName4Read", "i_AttachmentType4Read", "i_UserID", "i_MessageLanguage",
    ],
    outputs: ["o_ResponseMessage", "o_ResponseType"],
  },
  RequestOrder: {
    inputs: ["i_System", "i_ConfirmationID", "i_OrderNo", "i_MessageLanguage"],
    outputs: [
      "o_SequenceNos", "o_OpNos", "o_WorkcenterIDs", "o_ConfirmationNos", "o_Statuses", "o_Descriptions",
      "o_Description2s", "o_Capacities", "o_Fixtures", "o_ResponseMessage", "o_ResponseType",
    ],
  },
  ConfirmOperation: {
    inputs: [
      "i_System", "i_TestRun", "i_ConfirmationID", "i_OrderNo", "i_OpNo", "i_SequenceNo", "i_DeleteIndicator",
      "i_CurrentDateTime", "i_CurrentDate", "i_CurrentTime", "i_WorkCenterID", "i_Machine", "i_PersonnelNo",
      "i_FinishIndicator", "i_ClearReservations", "i_VarianceCode", "i_SerialNo", "i_ConfText", "i_QtyUnit",
      "i_YieldQty", "i_ScrapQty", "i_TimeType", "i_TimeUnit", "i_RunTime", "i_MessageLanguage",
    ],
    outputs: ["o_ResponseMessage", "o_ResponseType"],
  },
};

const RW_ACCESS = 3; // CurrentRead | CurrentWrite

// "yyyymmddhhnnsszzz" of a local time, the form of a claim's expiry.
function claimTime(date) {
  const p = (n, w) => String(n).padStart(w, "0");
  return (
    p(date.getFullYear(), 4) + p(date.getMonth() + 1, 2) + p(date.getDate(), 2) + p(date.getHours(), 2) +
    p(date.getMinutes(), 2) + p(date.getSeconds(), 2) + p(date.getMilliseconds(), 3)
  );
}

// The value of a key matching `name` exactly, else without regard to case, else "".
function lookup(map, name) {
  if (!map) return "";
  if (Object.prototype.hasOwnProperty.call(map, name)) return String(map[name]);
  const lower = name.toLowerCase();
  for (const key of Object.keys(map)) if (key.toLowerCase() === lower) return String(map[key]);
  return "";
}

// The answer of an operation entry: its first case whose "when" inputs all match the ones the
// client wrote, else the entry itself (sap-scenario.md).
function chosen(entry, input) {
  for (const c of entry.cases || []) {
    if (Object.entries(c.when || {}).every(([field, text]) => input(field) === String(text))) return c;
  }
  return entry;
}

function journalText(value) {
  if (value === null || value === undefined) return "";
  if (value instanceof Date) return value.toISOString();
  return String(value).replace(/\r/g, "\\r").replace(/\n/g, "\\n");
}

class SapRelay {
  constructor(ns, device, dir) {
    this.ns = ns;
    this.device = device; // "M0001.Sap"
    this.dir = dir;
    this.vars = {};
    this.busy = Promise.resolve();
  }

  scenario() {
    try {
      return JSON.parse(fs.readFileSync(path.join(this.dir, "scenario.json"), "utf8"));
    } catch (err) {
      if (err.code === "ENOENT") return {};
      throw err;
    }
  }

  journal(line) {
    fs.appendFileSync(path.join(this.dir, "journal.txt"), `${line}\n`);
  }

  // The channel the transfer functions of remote-client.js work on, over this device's variables.
  channel() {
    return {
      read: async (name) => {
        const v = this.vars[name].readValue().value.value;
        return v === null || v === undefined ? (name === "Handshake" ? 0 : "") : v;
      },
      writeString: async (name, text) => this.set(name, DataType.String, text),
      writeHandshake: async (value) => this.set("Handshake", DataType.Int32, value),
    };
  }

  set(name, dataType, value) {
    this.vars[name].setValueFromSource({ dataType, value });
  }

  // Makes the operations' variables below the device and watches every variable's client writes.
  attach(addressSpace) {
    const device = addressSpace.findNode(`ns=${this.ns.index};s=${this.device}`);
    for (const name of ["Request", "Response", "Alive", "File", "ReservedBy", "Handshake"]) {
      this.watch(name, addressSpace.findNode(`ns=${this.ns.index};s=${this.device}.${name}`));
    }
    for (const [op, fields] of Object.entries(FIELDS)) {
      const folder = this.ns.addFolder(device, { nodeId: `s=${this.device}.${op}`, browseName: op });
      for (const field of [...fields.inputs, ...fields.outputs]) {
        const dateTime = field === "i_CurrentDateTime";
        const v = this.ns.addVariable({
          componentOf: folder,
          nodeId: `s=${this.device}.${op}.${field}`,
          browseName: field,
          dataType: dateTime ? "DateTime" : "String",
          accessLevel: RW_ACCESS,
          userAccessLevel: RW_ACCESS,
          value: { dataType: dateTime ? DataType.DateTime : DataType.String, value: dateTime ? new Date(0) : "" },
        });
        this.watch(`${op}.${field}`, v);
      }
    }
  }

  // Journals each client write of the variable and hands it to the command handling.
  watch(name, variable) {
    this.vars[name] = variable;
    const original = variable.writeAttribute.bind(variable);
    variable.writeAttribute = (context, writeValue, callback) => {
      const done = new Promise((resolve, reject) => {
        original(context, writeValue, (err, status) => (err ? reject(err) : resolve(status)));
      });
      done.then((status) => {
        if (!status.isGood() || writeValue.attributeId !== AttributeIds.Value) return;
        const value = writeValue.value.value.value;
        this.journal(name === "File" ? `File=${String(value || "").length} characters` : `${name}=${journalText(value)}`);
        this.written(name, value);
      });
      if (callback) {
        done.then((status) => callback(null, status), (err) => callback(err));
        return undefined;
      }
      return done;
    };
  }

  written(name, value) {
    if (name === "ReservedBy" && value) {
      // A claim attempt: a scenario with a foreign claim takes the device back at once.
      const owner = (this.scenario().faults || {}).claim;
      if (owner) this.set("ReservedBy", DataType.String, `${owner};${claimTime(new Date(Date.now() + 86400000))}`);
    } else if (name === "Request" && value) {
      // One command at a time, in the order they came.
      this.busy = this.busy.then(() => this.command(String(value))).catch((err) => {
        process.stderr.write(`sap relay: ${err && err.stack ? err.stack : err}\n`);
      });
    }
  }

  answer(text) {
    if (text !== "") this.set("Response", DataType.String, text);
  }

  async command(cmd) {
    const s = this.scenario();
    const faults = s.faults || {};
    this.set("Request", DataType.String, "");
    const ch = this.channel();
    if (cmd === "Kontakt") {
      this.answer(faults.kontakt === undefined ? "OK" : String(faults.kontakt));
    } else if (cmd.startsWith("LagreFil;")) {
      const name = path.basename(cmd.slice(9).replace(/\\/g, "/")) || "unnamed";
      try {
        const r = await receive(ch, true, CHUNK_TIMEOUT_MS, 0);
        if (r.content === undefined) return;
        fs.mkdirSync(path.join(this.dir, "received"), { recursive: true });
        fs.writeFileSync(path.join(this.dir, "received", name), r.content);
        this.answer(faults.upload === undefined ? "OK" : String(faults.upload));
      } catch (err) {
        if (!(err instanceof TransferFailed)) throw err;
        this.answer(`Mottak feilet: ${err.message}`);
      }
    } else if (cmd.startsWith("HentFil;")) {
      const name = cmd.slice(8);
      const doc = (s.files || {})[name];
      if (!doc) {
        this.answer(`Filen ${name} finnes ikke`);
        return;
      }
      let bytes;
      if (doc.text !== undefined) bytes = Buffer.from(String(doc.text), "utf8");
      else if (doc.base64 !== undefined) bytes = Buffer.from(String(doc.base64), "base64");
      else bytes = fs.readFileSync(doc.path);
      try {
        await sendRaw(ch, bytes, CHUNK_TIMEOUT_MS, 0);
        this.answer("OK");
      } catch (err) {
        if (!(err instanceof TransferFailed)) throw err;
        this.answer(`Sending feilet: ${err.message}`);
      }
    } else if (FIELDS[cmd]) {
      const op = chosen((s.operations || {})[cmd] || {}, (field) => {
        const v = this.vars[`${cmd}.${field}`];
        const value = v ? v.readValue().value.value : "";
        return value === null || value === undefined ? "" : String(value);
      });
      const response = op.response === undefined ? "OK" : String(op.response);
      if (response === "OK") {
        for (const field of FIELDS[cmd].outputs) this.set(`${cmd}.${field}`, DataType.String, lookup(op.outputs, field));
      }
      this.answer(response);
    } else {
      this.answer(`Ukjent kommando: ${cmd}`);
    }
  }
}

// Starts the relay on the device "Sap" of each machine.
function attachSapRelay(addressSpace, ns, machines, dir) {
  fs.mkdirSync(dir, { recursive: true });
  for (const number of machines) {
    new SapRelay(ns, `M${String(number).padStart(4, "0")}.Sap`, dir).attach(addressSpace);
  }
}

module.exports = { attachSapRelay };
