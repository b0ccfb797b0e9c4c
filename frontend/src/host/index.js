// The page side of the native bridge: invoke, listen and the current-window handle.
//
// Every message is one JSON text:
//   page -> native  {"id":n,"cmd":"name","args":{...}}
//   native -> page  {"id":n,"ok":true,"value":...} or {"id":n,"ok":false,"error":"text"}
//   native -> page  {"event":"name","payload":...}   (pushed to every page; filtered here)
//
// Two transports, chosen once at start:
//   desktop  the web view's script-message handler `zul`; the native side answers by calling
//            window.__ZUL_BRIDGE__.receive(jsonText), which this module installs;
//   browser  a WebSocket to /bridge?token=T on the page's own host, T being the page URL's
//            `token` parameter; one text frame per message. A closed socket is opened again
//            at once and then every few seconds; when it stays closed for GONE_AFTER_MS the
//            bridge counts as gone (the client has ended), and as back once a socket opens.
// Without either (a plain file, a unit test) invoke rejects with an Error.

const pending = new Map();
const handlersByEvent = new Map();
let nextId = 1;
let transport = null;

export const GONE_AFTER_MS = 3000;
const RETRY_MS = 1000;
const RETRY_GONE_MS = 3000;

// "open", "closed" (reopening, not yet long) or "gone"; watched by the page's cover.
let bridgeStatus = 'open';
const statusHandlers = new Set();

function setBridgeStatus(next) {
  if (next === bridgeStatus) return;
  const before = bridgeStatus;
  bridgeStatus = next;
  for (const handler of [...statusHandlers]) {
    try {
      handler(next, before);
    } catch (err) {
      console.error('连接状态处理失败:', err);
    }
  }
}

function deliver(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch (err) {
    console.warn('宿主消息无法解析:', err);
    return;
  }
  if (message === null || typeof message !== 'object') return;
  if (typeof message.event === 'string') {
    const handlers = handlersByEvent.get(message.event);
    if (!handlers) return;
    const record = { event: message.event, payload: message.payload };
    // A copy, so a handler that unsubscribes does not disturb this round.
    for (const handler of [...handlers]) {
      try {
        handler(record);
      } catch (err) {
        console.error('事件处理失败:', err);
      }
    }
    return;
  }
  const call = pending.get(message.id);
  if (!call) return;
  pending.delete(message.id);
  if (message.ok) call.resolve(message.value === undefined ? null : message.value);
  else call.reject(message.error);
}

function rejectAllPending(reason) {
  for (const call of pending.values()) call.reject(reason);
  pending.clear();
}

function desktopTransport(handler) {
  return {
    kind: 'desktop',
    send(text) {
      handler.postMessage(text);
    },
    open() {},
  };
}

function browserTransport(url) {
  let socket = null;
  let queue = [];
  let retryTimer = null;
  let goneTimer = null;

  function retryLater() {
    if (retryTimer !== null) return;
    const delay = bridgeStatus === 'gone' ? RETRY_GONE_MS : RETRY_MS;
    retryTimer = setTimeout(() => {
      retryTimer = null;
      connect();
    }, delay);
  }

  function connect() {
    if (socket) return socket;
    const ws = new WebSocket(url);
    socket = ws;
    ws.onopen = () => {
      clearTimeout(goneTimer);
      goneTimer = null;
      setBridgeStatus('open');
      const waiting = queue;
      queue = [];
      for (const text of waiting) ws.send(text);
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') deliver(ev.data);
    };
    ws.onclose = () => {
      if (socket === ws) socket = null;
      queue = [];
      rejectAllPending(new Error('bridge connection closed'));
      if (bridgeStatus === 'open') {
        setBridgeStatus('closed');
        goneTimer = setTimeout(() => {
          goneTimer = null;
          if (bridgeStatus === 'closed') setBridgeStatus('gone');
        }, GONE_AFTER_MS);
      }
      retryLater();
    };
    return ws;
  }

  return {
    kind: 'browser',
    send(text) {
      const ws = connect();
      if (ws.readyState === WebSocket.OPEN) ws.send(text);
      else queue.push(text);
    },
    // Events flow only over an open socket, so a subscriber opens it.
    open() {
      connect();
    },
  };
}

function chooseTransport() {
  if (typeof window === 'undefined') return null;
  const handler = window.webkit?.messageHandlers?.zul;
  if (handler && typeof handler.postMessage === 'function') return desktopTransport(handler);
  const { protocol, host, search } = window.location ?? {};
  if ((protocol === 'http:' || protocol === 'https:') && typeof WebSocket !== 'undefined') {
    const token = new URLSearchParams(search).get('token');
    if (token) {
      const scheme = protocol === 'https:' ? 'wss:' : 'ws:';
      return browserTransport(`${scheme}//${host}/bridge?token=${encodeURIComponent(token)}`);
    }
  }
  return null;
}

function currentTransport() {
  if (transport === null) transport = chooseTransport() ?? false;
  return transport || null;
}

/** The transport in use: "desktop", "browser" or null. */
export function transportKind() {
  return currentTransport()?.kind ?? null;
}

/** The browser transport's bridge: "open", "closed" (for less than GONE_AFTER_MS) or "gone". */
export function bridgeState() {
  return bridgeStatus;
}

/**
 * Calls handler(next, before) whenever the bridge's state changes; returns the unsubscribe
 * function. Only the browser transport's bridge ever leaves "open".
 */
export function onBridgeState(handler) {
  statusHandlers.add(handler);
  currentTransport()?.open();
  return () => statusHandlers.delete(handler);
}

/**
 * Runs one native command. Resolves with its value; rejects with the command's error value
 * (a text for this program's commands), or with an Error when there is no native side.
 */
export function invoke(cmd, args = {}) {
  const t = currentTransport();
  if (!t) return Promise.reject(new Error(`host bridge unavailable: ${cmd}`));
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      t.send(JSON.stringify({ id, cmd, args: args ?? {} }));
    } catch (err) {
      pending.delete(id);
      reject(err);
    }
  });
}

/**
 * Subscribes to a native event. The handler receives {event, payload}. Resolves at once with
 * the unsubscribe function: the native side pushes every event, so nothing is registered there.
 */
export function listen(event, handler) {
  let handlers = handlersByEvent.get(event);
  if (!handlers) {
    handlers = new Set();
    handlersByEvent.set(event, handlers);
  }
  const entry = (record) => handler(record);
  handlers.add(entry);
  currentTransport()?.open();
  return Promise.resolve(() => {
    const set = handlersByEvent.get(event);
    if (!set) return;
    set.delete(entry);
    if (set.size === 0) handlersByEvent.delete(event);
  });
}

/** The handle of the window the page runs in. */
export function getCurrentWindow() {
  return {
    label: 'main',
    minimize: () => invoke('window|minimize').then(() => undefined),
  };
}

if (typeof window !== 'undefined') {
  window.__ZUL_BRIDGE__ = { receive: deliver };
}
