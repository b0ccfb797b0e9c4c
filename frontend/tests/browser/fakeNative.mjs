// A minimal stand-in for the browser transport's native end: a WebSocket endpoint at
// /bridge?token=T that answers calls from a table and can push events. Written from the
// WebSocket framing rules and the bridge protocol alone; text frames only, no fragmentation.

import { createHash } from 'node:crypto';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(text) {
  const body = Buffer.from(text);
  let head;
  if (body.length < 126) head = Buffer.from([0x81, body.length]);
  else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 126;
    head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([head, body]);
}

/** Splits complete client frames off the buffer; returns [texts, rest, closed]. */
function readFrames(buf) {
  const texts = [];
  let closed = false;
  for (;;) {
    if (buf.length < 2) break;
    const opcode = buf[0] & 0x0f;
    let len = buf[1] & 0x7f;
    let at = 2;
    if (len === 126) {
      if (buf.length < 4) break;
      len = buf.readUInt16BE(2);
      at = 4;
    } else if (len === 127) {
      if (buf.length < 10) break;
      len = Number(buf.readBigUInt64BE(2));
      at = 10;
    }
    const masked = (buf[1] & 0x80) !== 0;
    const need = at + (masked ? 4 : 0) + len;
    if (buf.length < need) break;
    const mask = masked ? buf.subarray(at, at + 4) : null;
    const data = Buffer.from(buf.subarray(at + (masked ? 4 : 0), need));
    if (mask) for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4];
    if (opcode === 0x1) texts.push(data.toString('utf8'));
    if (opcode === 0x8) closed = true;
    buf = buf.subarray(need);
  }
  return [texts, buf, closed];
}

export function attachFakeNative(server, { token, answers }) {
  const seen = { upgrades: [], calls: [], sockets: [] };
  server.on('upgrade', (req, socket) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    seen.upgrades.push(url.pathname + url.search);
    if (url.pathname !== '/bridge' || url.searchParams.get('token') !== token) {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + GUID).digest('base64');
    socket.write(
      `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    seen.sockets.push(socket);
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      const [texts, rest, closed] = readFrames(Buffer.concat([pending, chunk]));
      pending = rest;
      for (const text of texts) {
        const { id, cmd, args } = JSON.parse(text);
        seen.calls.push({ cmd, args });
        const answer = answers[cmd];
        const reply =
          answer && 'error' in answer
            ? { id, ok: false, error: answer.error }
            : { id, ok: true, value: answer ? answer.value : null };
        socket.write(frame(JSON.stringify(reply)));
      }
      if (closed) socket.end();
    });
    socket.on('error', () => {});
  });
  return {
    seen,
    push(event, payload) {
      for (const s of seen.sockets) if (!s.destroyed) s.write(frame(JSON.stringify({ event, payload })));
    },
  };
}
