#!/usr/bin/env node
// The machine's side of a generic machine module: writes a machine's inputs and a command into the
// variables below "M<nnnn>.Machine.", waits for the service's answer and prints the machine's
// outputs. It is written on its own from the conventions below, for tests and the demo.
//
//   node tests/peers/machine-client.js --endpoint opc.tcp://127.0.0.1:4840 --user U --password P
//        --machine 1 [--security 0|1] [--namespace <index or uri>] [--timeout <s>] [--pki <folder>]
//        [--set <i_name>=<value>]... (--command-int <n> | --command <text>)
//
// --set <i_name>=<value>  writes the String input <i_name> before the command; repeatable, written
//                   in the order given (e.g. --set i_ConfirmationID=100234).
// --command-int <n> the command as a number into "CommandInt" (Int32), e.g. 1.
// --command <text>  the command as a text into "Command", e.g. "RequestOrderOperation;2".
// --timeout         seconds to wait for the answer (default 60).
// --namespace       the namespace of the variables; default the last of the server's table.
// --security 1      Basic256Sha256 with SignAndEncrypt; otherwise no message security.
// --pki             the client's own PKI folder (default one below the system's temp folder); not
//                   one the remote client uses too, since the certificate there names that client.
//
// Prints the machine's outputs (every variable of the machine whose name starts with "o_", in the
// server's order) as one JSON object on stdout, one "name": value pair a line, and on stderr
// "machine-client: answered after <n> ms" (from the write of the command to the answer).
// Exit status: 0 the service answered; 4 no answer within the time-out (what was seen, and the
// outputs, go to stderr); 1 bad arguments or no connection.
//
// The convention: the machine writes "" into "o_ResponseType", then its inputs, then the command
// ("CommandInt" or "Command"). The service answers by writing its outputs, "o_ResponseType" last,
// and then clears the command ("CommandInt" 0, "Command" ""). The answer counts only when both
// were seen after the command: the command cleared alone is no answer, as the service also clears
// a command it drops.
"use strict";

// stdout carries the outputs only: the library's own notices go to stderr.
const out = process.stdout.write.bind(process.stdout);
process.stdout.write = process.stderr.write.bind(process.stderr);

const { AttributeIds, BrowseDirection, DataType, TimestampsToReturn } = require("node-opcua");
const { Usage, commonOptions, parseOptions, openSession, runProgram } = require("./ua-client");

const INT32_MAX = 2147483647;

function parseArgs(argv) {
  const opts = { ...commonOptions("machine-client"), set: [], commandInt: "", command: null };
  parseOptions(argv, opts, {
    keys: { "--set": "set", "--command-int": "commandInt", "--command": "command" },
    lists: ["--set"],
  });
  const hasInt = opts.commandInt !== "";
  if (hasInt === (opts.command !== null)) throw new Usage("give one of --command-int or --command");
  if (hasInt) {
    if (!/^-?\d+$/.test(opts.commandInt) || Math.abs(Number(opts.commandInt)) > INT32_MAX) {
      throw new Usage(`--command-int needs an Int32, not ${opts.commandInt}`);
    }
    opts.trigger = { name: "CommandInt", dataType: DataType.Int32, value: Number(opts.commandInt), cleared: 0 };
    if (opts.trigger.value === 0) throw new Usage("--command-int 0 is no command");
  } else {
    if (opts.command === "") throw new Usage("--command needs a text");
    opts.trigger = { name: "Command", dataType: DataType.String, value: opts.command, cleared: "" };
  }
  opts.inputs = opts.set.map((item) => {
    const at = item.indexOf("=");
    const name = at < 0 ? "" : item.slice(0, at);
    if (!/^i_\w+$/.test(name)) throw new Usage(`--set needs i_<name>=<value>, not ${item}`);
    return { name, value: item.slice(at + 1) };
  });
  return opts;
}

// The variables of one machine below "M<nnnn>.Machine.".
class Machine {
  constructor(session, namespaceIndex, machine) {
    this.session = session;
    this.folder = `ns=${namespaceIndex};s=M${String(machine).padStart(4, "0")}.Machine`;
  }

  nodeId(name) {
    return `${this.folder}.${name}`;
  }

  async write(name, dataType, value) {
    const status = await this.session.write({
      nodeId: this.nodeId(name),
      attributeId: AttributeIds.Value,
      value: { value: { dataType, value } },
    });
    if (!status.isGood()) throw new Error(`write ${name}: ${status.toString()}`);
  }

  // The names of the machine's outputs in the server's order.
  async outputNames() {
    const result = await this.session.browse({
      nodeId: this.folder,
      browseDirection: BrowseDirection.Forward,
      includeSubtypes: true,
      resultMask: 63,
    });
    if (!result.statusCode.isGood()) throw new Error(`browse ${this.folder}: ${result.statusCode.toString()}`);
    return result.references.map((r) => r.browseName.name).filter((name) => name.startsWith("o_"));
  }

  // The outputs as an object, name -> value ("" for an empty variable).
  async outputs() {
    const names = await this.outputNames();
    const values = await this.session.read(
      names.map((name) => ({ nodeId: this.nodeId(name), attributeId: AttributeIds.Value })),
    );
    const result = {};
    names.forEach((name, i) => {
      if (!values[i].statusCode.isGood()) throw new Error(`read ${name}: ${values[i].statusCode.toString()}`);
      const v = values[i].value.value;
      result[name] = v === null || v === undefined ? "" : v;
    });
    return result;
  }
}

// Watches "o_ResponseType" and the trigger: resolves { subscription, answered }, where `answered`
// resolves once "o_ResponseType" was seen non-empty and the trigger, seen with the command's value,
// was seen cleared again.
// Both are checked on every change of either: the server may coalesce a quick series of changes of
// one variable and deliver its last value a moment later, so the two may arrive in either order.
// `state` keeps what was seen, for a report on a time-out.
async function watch(session, machine, trigger, state) {
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: 50,
    requestedLifetimeCount: 6000,
    requestedMaxKeepAliveCount: 20,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 1,
  });
  let settle;
  const answered = new Promise((resolve) => {
    settle = resolve;
  });
  const monitor = async (name, onValue) => {
    const item = await subscription.monitor(
      { nodeId: machine.nodeId(name), attributeId: AttributeIds.Value },
      // Every change counts, in order: a queue long enough that none is dropped.
      { samplingInterval: 0, queueSize: 1000, discardOldest: false },
      TimestampsToReturn.Neither,
    );
    item.on("changed", (dv) => {
      const v = dv.value.value;
      onValue(v === null || v === undefined ? (name === trigger.name ? trigger.cleared : "") : v);
    });
    return item;
  };
  const check = () => {
    if (state.answered && state.taken && state.trigger === trigger.cleared) settle(true);
  };
  await monitor("o_ResponseType", (value) => {
    state.responseType = value;
    if (value !== "") state.answered = true;
    check();
  });
  await monitor(trigger.name, (value) => {
    state.trigger = value;
    if (value === trigger.value && state.written) state.taken = true;
    check();
  });
  return { subscription, answered };
}

async function run(opts) {
  let connection;
  try {
    connection = await openSession(opts, "Verkbro machine client");
  } catch (err) {
    process.stderr.write(`machine-client: ${err.message}\n`);
    return 1;
  }
  const { session } = connection;
  const machine = new Machine(session, connection.namespaceIndex, opts.machine);
  const trigger = opts.trigger;
  const state = { responseType: "", trigger: trigger.cleared, written: false, taken: false, answered: false };
  try {
    await machine.write("o_ResponseType", DataType.String, "");
    for (const input of opts.inputs) await machine.write(input.name, DataType.String, input.value);
    const { subscription, answered } = await watch(session, machine, trigger, state);
    let timer;
    try {
      const asked = Date.now();
      state.written = true;
      await machine.write(trigger.name, trigger.dataType, trigger.value);
      const timedOut = new Promise((resolve) => {
        timer = setTimeout(() => resolve(false), opts.timeout * 1000);
      });
      if (!(await Promise.race([answered, timedOut]))) {
        process.stderr.write(
          `machine-client: no answer to ${trigger.name} ${JSON.stringify(trigger.value)} ` +
            `in ${opts.timeout} s ` +
            `(o_ResponseType ${JSON.stringify(state.responseType)}, ${trigger.name} ${JSON.stringify(state.trigger)}, ` +
            `command ${state.taken ? "seen" : "not seen"})\n`,
        );
        process.stderr.write(`${JSON.stringify(await machine.outputs(), null, 2)}\n`);
        return 4;
      }
      process.stderr.write(`machine-client: answered after ${Date.now() - asked} ms\n`);
    } finally {
      clearTimeout(timer);
      await subscription.terminate().catch(() => {});
    }
    out(`${JSON.stringify(await machine.outputs(), null, 2)}\n`);
    return 0;
  } finally {
    await connection.close();
  }
}

function main() {
  return runProgram("machine-client", parseArgs, run);
}

main().then((code) => process.exit(code));
