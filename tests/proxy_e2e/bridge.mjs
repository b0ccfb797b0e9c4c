// Talks to a running client through its page bridge (the WebSocket at /bridge?token=...), the way
// the page does, with no npm package: a small WebSocket client over node's own HTTP upgrade.
//
//   node bridge.mjs call UI_URL COMMAND [ARGS_JSON]   one command; prints the reply line
//                                                     {"id":..,"ok":..,"value"|"error":..};
//                                                     exit 0 when ok, 1 when rejected, 2 on
//                                                     a transport failure
//   node bridge.mjs events UI_URL FILE                appends every event line
//                                                     {"event":..,"payload":..} to FILE until
//                                                     the client goes away
//
// UI_URL is the client's first output line without "ui: ", http://127.0.0.1:PORT/?token=T.
import { randomBytes } from "node:crypto";
import { appendFileSync } from "node:fs";
import http from "node:http";

const [mode, uiUrl, ...rest] = process.argv.slice(2);
const die = (code, msg) => {
  if (msg) console.error(`bridge: ${msg}`);
  process.exit(code);
};
if (!["call", "events"].includes(mode) || !uiUrl) {
  die(2, "usage: bridge.mjs call UI_URL COMMAND [ARGS_JSON] | events UI_URL FILE");
}
const ui = new URL(uiUrl);
const token = ui.searchParams.get("token");
if (!token) die(2, "the ui address carries no token");

// One client frame: FIN, the opcode, the mask bit and a fresh mask, as the protocol requires.
function frame(opcode, payload) {
  const body = Buffer.from(payload); // the length counts bytes, not UTF-16 units
  const len = body.length;
  const head = len < 126 ? Buffer.alloc(2) : len < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
  head[0] = 0x80 | opcode;
  if (len < 126) head[1] = 0x80 | len;
  else if (len < 65536) {
    head[1] = 0x80 | 126;
    head.writeUInt16BE(len, 2);
  } else {
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  const mask = randomBytes(4);
  for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

function open(onText, onClose) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: ui.hostname,
      port: ui.port,
      path: `/bridge?token=${token}`,
      agent: false,
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": randomBytes(16).toString("base64"),
      },
    });
    req.on("error", reject);
    req.on("response", (r) => reject(new Error(`bridge refused the upgrade: HTTP ${r.statusCode}`)));
    req.on("upgrade", (_res, socket, head) => {
      let buf = head;
      let parts = [];
      socket.on("data", (chunk) => {
        buf = Buffer.concat([buf, chunk]);
        for (;;) {
          if (buf.length < 2) return;
          const fin = (buf[0] & 0x80) !== 0;
          const opcode = buf[0] & 0x0f;
          let len = buf[1] & 0x7f;
          let at = 2;
          if (len === 126) {
            if (buf.length < 4) return;
            len = buf.readUInt16BE(2);
            at = 4;
          } else if (len === 127) {
            if (buf.length < 10) return;
            len = Number(buf.readBigUInt64BE(2));
            at = 10;
          }
          if (buf[1] & 0x80) at += 4; // a server never masks; skip a mask all the same
          if (buf.length < at + len) return;
          const payload = buf.subarray(at, at + len);
          buf = buf.subarray(at + len);
          if (opcode === 8) {
            socket.end();
            return;
          }
          if (opcode === 9) {
            socket.write(frame(10, payload));
            continue;
          }
          if (opcode === 1 || opcode === 2 || opcode === 0) {
            parts.push(Buffer.from(payload));
            if (fin) {
              onText(Buffer.concat(parts).toString("utf8"));
              parts = [];
            }
          }
        }
      });
      socket.on("close", onClose);
      socket.on("error", () => {});
      resolve((text) => socket.write(frame(1, text)));
    });
    req.end();
  });
}

if (mode === "call") {
  const [cmd, argsText] = rest;
  if (!cmd) die(2, "call needs a command name");
  let args = {};
  if (argsText) {
    try {
      args = JSON.parse(argsText);
    } catch {
      die(2, "the arguments are not JSON");
    }
  }
  setTimeout(() => die(2, `${cmd}: no reply within 60 s`), 60000).unref();
  const id = `e2e-${process.pid}`;
  const send = await open(
    (text) => {
      let m;
      try {
        m = JSON.parse(text);
      } catch {
        return;
      }
      if (m.id !== id) return; // events and other replies
      console.log(text);
      process.exit(m.ok ? 0 : 1);
    },
    () => die(2, `${cmd}: the bridge closed before the reply`),
  ).catch((e) => die(2, e.message));
  send(JSON.stringify({ id, cmd, args }));
} else {
  const [file] = rest;
  if (!file) die(2, "events needs a file");
  // A listener outlives nothing: the test kills it, and it ends with the client's bridge.
  await open(
    (text) => {
      try {
        if ("event" in JSON.parse(text)) appendFileSync(file, text + "\n");
      } catch {
        // not JSON: not an event
      }
    },
    () => process.exit(0),
  ).catch((e) => die(2, e.message));
  console.log("bridge: listening for events");
}
