#!/usr/bin/env node
// Remote client of a Verkbro service's remote-control channel: the asking side of the command
// convention on the device "Torvex", and both sides of the chunked file transfer that the file
// commands begin. It is written on its own from the conventions below, for tests and the demo.
//
//   node tests/peers/remote-client.js --endpoint opc.tcp://127.0.0.1:4840 --user U --password P
//        --machine 1 [--security 0|1] [--namespace <index or uri>] [--timeout <s>]
//        [--chunk-timeout <s>] [--pki <folder>] <command> [--send <file>] [--receive <file>]
//   node tests/peers/remote-client.js --endpoint ... --read <variable>
//
// <command> is one command message, e.g. "Kontakt", "HentFil;a.bin", "BarCode;1234;5678".
// --send <file>     uploads the file's bytes right after the command (use with "LagreFil;<name>").
// --receive <file>  stores what the service sends ("HentFil;..." bytes, "MaskinLogg" text as UTF-8);
//                   without it a "MaskinLogg" text is printed after the reply.
// --timeout         seconds to wait for the reply in "Response" (default 60).
// --chunk-timeout   seconds a transfer waits without progress before it gives up (default 60).
// --namespace       the namespace of the variables; default the last of the server's table.
// --security 1      Basic256Sha256 with SignAndEncrypt; otherwise no message security.
// --vanish-after <n>  test fault: exit (status 5) right after the n-th chunk of an upload, or
//                   after taking the n-th chunk of a download without acknowledging it, as a
//                   peer that dies mid-file.
// --read <name>     sends no command: prints the value of the variable <name> of the device
//                   (e.g. "Alive") and exits.
//
// Prints the reply as one line on stdout, and on stderr "remote-client: reply after <n> ms, cpu <m>
// ms" (from the write of "Request" to the reply: the time and this process's CPU time). Exit
// status: 0 a reply came; 3 the transfer failed; 4 no reply within the time-out; 1 bad arguments
// or no connection.
//
// The convention: the asking side clears "File" and "Handshake" (0), writes "" into "Response",
// then the command into "Request", runs its side of the transfer if the command has one, and
// waits for a non-empty "Response".
//
// The transfer over "File" (String) and "Handshake" (Int32): the sender writes a chunk into "File"
// and then "Handshake" 1 when more chunks follow, or length + 3 with the final chunk; the receiver
// polls "Handshake" every 100 ms, takes "File" when it reads 1 or a value >= 3, answers 1 with 2,
// and at the end writes "File" "" and "Handshake" 0. Raw content goes in blocks of 786,432 bytes,
// each Base64 with CR LF after every 76 characters (19 whole three-byte groups); text goes as it
// is, its length counted in UTF-16 units.
"use strict";

// stdout carries the reply (and a log text) only: the library's own notices go to stderr. Loaded as
// a module (its transfer functions serve other peers) it leaves stdout alone.
const out = process.stdout.write.bind(process.stdout);
if (require.main === module) process.stdout.write = process.stderr.write.bind(process.stderr);

const fs = require("node:fs");
const { AttributeIds, DataType } = require("node-opcua");
const { Usage, commonOptions, parseOptions, openSession, runProgram } = require("./ua-client");

const RAW_BLOCK = 786432;
const POLL_MS = 100;
const MAX_FINAL = 2147483647;
const BASE64_LINE_BYTES = 57;

class TransferFailed extends Error {}

function parseArgs(argv) {
  const opts = {
    ...commonOptions("remote-client"),
    chunkTimeout: 60,
    send: "",
    receive: "",
    read: "",
    vanishAfter: 0,
    command: null,
  };
  parseOptions(argv, opts, {
    keys: {
      "--chunk-timeout": "chunkTimeout",
      "--send": "send",
      "--receive": "receive",
      "--read": "read",
      "--vanish-after": "vanishAfter",
    },
    numbers: ["--chunk-timeout", "--vanish-after"],
    positional: (arg) => {
      if (opts.command !== null) throw new Usage(`unexpected argument ${arg}`);
      opts.command = arg;
    },
  });
  if (opts.command === null && !opts.read) throw new Usage("a command is required");
  return opts;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One block as Base64 in lines: CR LF after every 57 input bytes (76 characters); a last, shorter
// line gets none.
function encodeBlock(block) {
  let out = "";
  for (let i = 0; i < block.length; i += BASE64_LINE_BYTES) {
    const piece = block.subarray(i, Math.min(i + BASE64_LINE_BYTES, block.length));
    out += piece.toString("base64");
    if (piece.length === BASE64_LINE_BYTES) out += "\r\n";
  }
  return out;
}

// The bytes of one chunk; line breaks ignored, anything else that is not Base64 refused.
function decodeChunk(text) {
  const plain = text.replace(/\r\n/g, "").replace(/[\r\n]/g, "");
  if (plain.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(plain)) {
    throw new TransferFailed(`invalid Base64 in "File" (${text.length} characters)`);
  }
  return Buffer.from(plain, "base64");
}

// The channel's variables on the device "Torvex" of one machine.
class Channel {
  constructor(session, namespaceIndex, machine) {
    this.session = session;
    this.prefix = `ns=${namespaceIndex};s=M${String(machine).padStart(4, "0")}.Torvex.`;
  }

  async read(name) {
    const dv = await this.session.read({ nodeId: this.prefix + name, attributeId: AttributeIds.Value });
    if (!dv.statusCode.isGood()) throw new Error(`read ${name}: ${dv.statusCode.toString()}`);
    const v = dv.value.value;
    return v === null || v === undefined ? (name === "Handshake" ? 0 : "") : v;
  }

  async write(name, dataType, value) {
    const status = await this.session.write({
      nodeId: this.prefix + name,
      attributeId: AttributeIds.Value,
      value: { value: { dataType, value } },
    });
    if (!status.isGood()) throw new Error(`write ${name}: ${status.toString()}`);
  }

  writeString(name, value) {
    return this.write(name, DataType.String, value);
  }

  writeHandshake(value) {
    return this.write("Handshake", DataType.Int32, value);
  }
}

// Sends `content` (a Buffer) as raw chunks. Resolves when the final chunk is written; rejects
// with TransferFailed when a chunk is not acknowledged in time (or the service already answered,
// which means it gave up).
async function sendRaw(ch, content, chunkTimeoutMs, vanishAfter) {
  if (content.length > MAX_FINAL - 3) throw new TransferFailed(`${content.length} bytes do not fit a final Handshake`);
  let start = 0;
  for (;;) {
    const block = content.subarray(start, Math.min(start + RAW_BLOCK, content.length));
    start += RAW_BLOCK;
    await ch.writeString("File", encodeBlock(block));
    if (start >= content.length) {
      await ch.writeHandshake(content.length + 3);
      return;
    }
    await ch.writeHandshake(1);
    if (vanishAfter > 0 && start / RAW_BLOCK >= vanishAfter) process.exit(5);
    const deadline = Date.now() + chunkTimeoutMs;
    let hs;
    for (;;) {
      await sleep(POLL_MS);
      hs = await ch.read("Handshake");
      if (hs === 2) break;
      const reply = await ch.read("Response");
      if (reply !== "") throw new TransferFailed(`the service answered during the upload: ${reply}`);
      if (Date.now() > deadline) {
        throw new TransferFailed(`chunk at ${start - RAW_BLOCK} not acknowledged (Handshake ${hs})`);
      }
    }
  }
}

// Receives raw bytes (a Buffer) or a text. Resolves { content } on success, or { reply } when the
// service answered without sending anything (a missing file, for example). Rejects with
// TransferFailed on a time-out, a length that does not match, or invalid Base64. Always leaves
// "File" empty and "Handshake" 0, as a receiver must.
async function receive(ch, raw, chunkTimeoutMs, vanishAfter) {
  const parts = [];
  let length = 0;
  let started = false;
  let deadline = Date.now() + chunkTimeoutMs;
  try {
    for (;;) {
      await sleep(POLL_MS);
      const hs = await ch.read("Handshake");
      if (hs === 1 || hs >= 3) {
        const text = await ch.read("File");
        const chunk = raw ? decodeChunk(text) : text;
        parts.push(chunk);
        length += chunk.length;
        started = true;
        deadline = Date.now() + chunkTimeoutMs;
        if (hs === 1) {
          if (vanishAfter > 0 && parts.length >= vanishAfter) process.exit(5);
          await ch.writeHandshake(2);
          continue;
        }
        if (hs - 3 !== length) throw new TransferFailed(`final Handshake ${hs} but ${length} received`);
        return { content: raw ? Buffer.concat(parts) : parts.join("") };
      }
      if (!started) {
        // An answer before any chunk means the service sends nothing, unless the whole content
        // and the answer landed between the two reads: then the chunk is taken on the next poll.
        const reply = await ch.read("Response");
        if (reply !== "") {
          const again = await ch.read("Handshake");
          if (again !== 1 && again < 3) return { reply };
          continue;
        }
      }
      if (Date.now() > deadline) throw new TransferFailed(`no chunk for ${chunkTimeoutMs} ms (Handshake ${hs})`);
    }
  } finally {
    await ch.writeString("File", "");
    await ch.writeHandshake(0);
  }
}

async function waitForReply(ch, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const reply = await ch.read("Response");
    if (reply !== "") return reply;
    if (Date.now() > deadline) return null;
    await sleep(POLL_MS);
  }
}

async function run(opts) {
  let connection;
  try {
    connection = await openSession(opts, "Verkbro remote client");
  } catch (err) {
    process.stderr.write(`remote-client: ${err.message}\n`);
    return 1;
  }
  try {
    const ch = new Channel(connection.session, connection.namespaceIndex, opts.machine);
    if (opts.read) {
      out(`${await ch.read(opts.read)}\n`);
      return 0;
    }
    const command = opts.command;
    const word = command.split(";")[0];
    const upload = opts.send ? fs.readFileSync(opts.send) : null;

    await ch.writeString("File", "");
    await ch.writeHandshake(0);
    await ch.writeString("Response", "");
    await ch.writeString("Request", command);
    const asked = Date.now();
    const cpuAsked = process.cpuUsage();

    let received = null;
    try {
      if (upload) {
        await sendRaw(ch, upload, opts.chunkTimeout * 1000, opts.vanishAfter);
      } else if (word === "HentFil" || word === "MaskinLogg") {
        const r = await receive(ch, word === "HentFil", opts.chunkTimeout * 1000, opts.vanishAfter);
        if (r.reply !== undefined) {
          out(`${r.reply}\n`);
          return 0;
        }
        received = r.content;
      }
    } catch (err) {
      if (!(err instanceof TransferFailed)) throw err;
      process.stderr.write(`remote-client: transfer failed: ${err.message}\n`);
      const reply = await waitForReply(ch, 15000);
      if (reply !== null) out(`${reply}\n`);
      return 3;
    }

    const reply = await waitForReply(ch, opts.timeout * 1000);
    if (reply === null) {
      process.stderr.write(`remote-client: no reply to ${JSON.stringify(command.slice(0, 80))} in ${opts.timeout} s\n`);
      return 4;
    }
    const cpu = process.cpuUsage(cpuAsked);
    const cpuMs = Math.round((cpu.user + cpu.system) / 1000);
    process.stderr.write(`remote-client: reply after ${Date.now() - asked} ms, cpu ${cpuMs} ms\n`);
    out(`${reply}\n`);
    if (received !== null) {
      if (opts.receive) {
        fs.writeFileSync(opts.receive, received);
      } else if (typeof received === "string") {
        out(received.replace(/\r\n/g, "\n"));
        if (!received.endsWith("\n")) out("\n");
      }
    }
    return 0;
  } finally {
    await connection.close();
  }
}

function main() {
  return runProgram("remote-client", parseArgs, run);
}

if (require.main === module) {
  main().then((code) => process.exit(code));
}

// The transfer over "File" and "Handshake" for other peers: a channel is any object with
// read(name), writeString(name, text) and writeHandshake(value), each returning a promise.
module.exports = { encodeBlock, decodeChunk, sendRaw, receive, TransferFailed };
