// The fallback page's bridge: the desktop web view's "zul" message handler, or the browser
// transport's WebSocket at /bridge with the token from this page's address.
const pending = new Map();
const listeners = new Map();
let nextId = 1;
let socketReady = null;

function receive(text) {
  const msg = JSON.parse(text);
  if (typeof msg.event === "string") {
    for (const handler of listeners.get(msg.event) ?? []) handler({ event: msg.event, payload: msg.payload });
    return;
  }
  const call = pending.get(msg.id);
  if (!call) return;
  pending.delete(msg.id);
  if (msg.ok) call.resolve(msg.value);
  else call.reject(msg.error);
}
window.__ZUL_BRIDGE__ = { receive };

function browserSocket() {
  if (!socketReady) {
    socketReady = new Promise((resolve, reject) => {
      const token = new URLSearchParams(location.search).get("token") ?? "";
      const ws = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/bridge?token=${encodeURIComponent(token)}`);
      ws.onopen = () => resolve(ws);
      ws.onerror = () => reject("无法连接客户端");
      ws.onmessage = (e) => receive(e.data);
    });
  }
  return socketReady;
}

async function post(text) {
  const handler = window.webkit?.messageHandlers?.zul;
  if (handler) handler.postMessage(text);
  else (await browserSocket()).send(text);
}

export function invoke(cmd, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    post(JSON.stringify({ id, cmd, args })).catch((e) => {
      pending.delete(id);
      reject(e);
    });
  });
}

export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  if (!window.webkit?.messageHandlers?.zul) browserSocket().catch(() => {});
  return () => listeners.get(event)?.delete(handler);
}

const show = (id, value, failed = false) => {
  const el = document.getElementById(id);
  el.textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2);
  el.classList.toggle("error", failed);
};

listen("app-runtime-state-updated", (e) => show("event", e.payload));
invoke("get_app_runtime_state").then(
  (state) => show("reply", state),
  (error) => show("reply", `调用失败：${error}`, true),
);
window.__ZUL_FALLBACK__ = { invoke, listen };
