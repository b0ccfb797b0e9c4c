// The browser transport in headless Chromium: the page loads from the embedded assets, a
// command goes through the page's own origin and bridge, an event comes back, requests without
// the token, with a foreign Origin or a foreign Host are refused, and app_exit ends the client.
// The desktop web view's context-menu script is exercised in the same page. The page routes in
// the URL fragment, so only the part before it is compared.
//
// usage: node shell_browser.mjs PATH/TO/quorvane
// Chromium is driven over its DevTools pipe (--remote-debugging-pipe), so no npm package is
// needed.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, mkdirSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

const started = Date.now();
const bin = resolve(process.argv[2] ?? "");
const work = mkdtempSync(join(tmpdir(), "zul-shell-browser-"));
const children = [];
let failed = false;

function cleanup() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
  // A browser that is still shutting down keeps writing into its profile.
  for (let i = 0; i < 5; i++) {
    try {
      rmSync(work, { recursive: true, force: true });
      return;
    } catch {
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
    }
  }
}
function fail(msg) {
  failed = true;
  console.error(`FAIL: ${msg}`);
  cleanup();
  process.exit(1);
}
setTimeout(() => fail("time limit of 45 s reached"), 45000).unref();
const withTimeout = (p, ms, what) =>
  Promise.race([p, new Promise((_, rej) => setTimeout(() => rej(new Error(`${what}: timed out`)), ms))]);

// --- the client
const config = join(work, "config");
mkdirSync(join(config, "com.brimvale.quorvane-desk"), { recursive: true });
writeFileSync(join(config, "com.brimvale.quorvane-desk", "settings.json"), '{"httpServerEnabled": false}');
const env = { ...process.env, XDG_CONFIG_HOME: config, XDG_CACHE_HOME: join(work, "cache"), ZUL_CLIENT_LOG_DIR: join(work, "logs") };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const client = spawn(bin, ["--browser", "--listen", "127.0.0.1:0"], { env, stdio: ["ignore", "pipe", "pipe"] });
children.push(client);
let clientLog = "";
client.stderr.on("data", (d) => (clientLog += d));
const clientExit = new Promise((res) => client.on("exit", (code, signal) => res({ code, signal })));

const firstLine = await withTimeout(
  new Promise((res, rej) => {
    const rl = createInterface({ input: client.stdout });
    rl.once("line", res);
    client.once("exit", () => rej(new Error(`client ended early: ${clientLog}`)));
  }),
  15000,
  "ui line",
).catch((e) => fail(e.message));
client.stdout.resume();
const m = /^ui: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64}))$/.exec(firstLine);
if (!m) fail(`first line is not the ui line: ${firstLine}`);
const [, url, port, token] = m;

// --- refusals, straight from node
function request(path, headers = {}) {
  return new Promise((res, rej) => {
    const req = http.request({ host: "127.0.0.1", port, path, headers, agent: false });
    req.on("response", (r) => {
      r.resume();
      res(r.statusCode);
    });
    req.on("upgrade", (r, socket) => {
      socket.destroy();
      res(r.statusCode);
    });
    req.on("error", rej);
    req.end();
  });
}
const upgrade = { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" };
const origin = `http://127.0.0.1:${port}`;
const checks = [
  ["page without token", "/", {}, 403],
  ["page with a wrong token", `/?token=${"0".repeat(64)}`, {}, 403],
  ["page for a foreign Host", `/?token=${token}`, { Host: `evil.example:${port}` }, 403],
  ["page with a foreign Origin", `/?token=${token}`, { Origin: "http://evil.example" }, 403],
  ["page with the token", `/?token=${token}`, {}, 200],
  ["bridge without token", "/bridge", upgrade, 403],
  ["bridge with a foreign Origin", `/bridge?token=${token}`, { ...upgrade, Origin: "http://evil.example" }, 403],
  ["bridge with its own Origin", `/bridge?token=${token}`, { ...upgrade, Origin: origin }, 101],
  ["bridge without Origin", `/bridge?token=${token}`, upgrade, 101],
];
for (const [what, path, headers, want] of checks) {
  const got = await request(path, headers).catch((e) => fail(`${what}: ${e.message}`));
  if (got !== want) fail(`${what}: status ${got}, expected ${want}`);
}

// --- Chromium over the DevTools pipe
const profile = join(work, "chromium");
const chromium = spawn(
  "/usr/bin/chromium",
  ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
   "--disable-background-networking", "--disable-component-update", "--disable-sync",
   `--user-data-dir=${profile}`, "--remote-debugging-pipe", "about:blank"],
  { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] },
);
children.push(chromium);
chromium.stderr.resume();
const toBrowser = chromium.stdio[3];
const fromBrowser = chromium.stdio[4];
let nextId = 1;
const waiting = new Map();
let pending = "";
fromBrowser.on("data", (chunk) => {
  pending += chunk.toString("utf8");
  let end;
  while ((end = pending.indexOf("\0")) >= 0) {
    const msg = JSON.parse(pending.slice(0, end));
    pending = pending.slice(end + 1);
    const w = waiting.get(msg.id);
    if (w) {
      waiting.delete(msg.id);
      msg.error ? w.rej(new Error(JSON.stringify(msg.error))) : w.res(msg.result);
    }
  }
});
function cdp(method, params = {}, sessionId, ms = 15000) {
  const id = nextId++;
  if (process.env.ZUL_E2E_TRACE) console.log(Date.now() - started, method);
  toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + "\0");
  return withTimeout(new Promise((res, rej) => waiting.set(id, { res, rej })), ms, method);
}
async function evaluate(sessionId, expression, ms = 15000) {
  const r = await cdp("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId, ms);
  if (r.exceptionDetails) throw new Error(`page script failed: ${JSON.stringify(r.exceptionDetails)}`);
  return r.result.value;
}
async function poll(sessionId, expression, what, ms = 15000) {
  const until = Date.now() + ms;
  for (;;) {
    // An evaluation that meets a navigation in flight may never answer: ask again.
    if (await evaluate(sessionId, expression, 2000).catch(() => false)) return;
    if (Date.now() > until) fail(`${what}: not reached in ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

try {
  const { targetId } = await cdp("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await cdp("Target.attachToTarget", { targetId, flatten: true });
  await cdp("Page.navigate", { url }, sessionId);
  await poll(sessionId, `location.origin + location.pathname + location.search === ${JSON.stringify(url)} && document.readyState === "complete"`, "page load");
  await poll(sessionId, `!!document.querySelector("#app")`, "page mounted");

  // A command and an event through a bridge opened from the page's own origin, as the page does.
  const result = await evaluate(
    sessionId,
    `new Promise((resolve, reject) => {
      const token = new URLSearchParams(location.search).get("token");
      const ws = new WebSocket("ws://" + location.host + "/bridge?token=" + token);
      const seen = {};
      setTimeout(() => reject(new Error("bridge: " + JSON.stringify(seen))), 8000);
      ws.onmessage = (e) => {
        const msg = JSON.parse(e.data);
        if (msg.id === 1) seen.state = msg;
        if (msg.id === 2) seen.set = msg;
        if (msg.id === 3) seen.unknown = msg;
        if (msg.event === "app-runtime-state-updated" && msg.payload.isManualDisconnect === true) seen.event = msg;
        if (seen.state && seen.set && seen.unknown && seen.event) resolve(seen);
      };
      ws.onopen = () => {
        ws.send(JSON.stringify({ id: 1, cmd: "get_app_runtime_state" }));
        ws.send(JSON.stringify({ id: 2, cmd: "set_manual_disconnect", args: { isManualDisconnect: true } }));
        ws.send(JSON.stringify({ id: 3, cmd: "no_such_command", args: {} }));
      };
      ws.onerror = () => reject(new Error("bridge refused the page"));
    })`,
  );
  if (!result.state.ok || result.state.value.clientVersion !== "0.4.7-beta") fail(`get_app_runtime_state: ${JSON.stringify(result.state)}`);
  if (!result.set.ok) fail(`set_manual_disconnect: ${JSON.stringify(result.set)}`);
  if (result.unknown.ok || result.unknown.error !== "command no_such_command not found") fail(`unknown command: ${JSON.stringify(result.unknown)}`);

  // The fallback page shows its own call's reply and the event it received through its bridge.
  if (await evaluate(sessionId, `!!document.querySelector("[data-zul-fallback]")`)) {
    await poll(sessionId, `document.querySelector("#reply").textContent.includes('"clientVersion": "0.4.7-beta"')`, "fallback page reply");
    await poll(sessionId, `document.querySelector("#event").textContent.includes('"isManualDisconnect": true')`, "fallback page event");
  }

  // The desktop web view's context-menu script, run twice in this page: one capture listener,
  // the context menu prevented, the guard property fixed.
  const header = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../src/shell/page_script.h"), "utf8");
  const script = header.split('R"JS(')[1].split(')JS"')[0];
  const menu = await evaluate(
    sessionId,
    `(() => {
      let added = 0;
      const original = window.addEventListener;
      window.addEventListener = function (type, ...rest) {
        if (type === "contextmenu") added++;
        return original.call(this, type, ...rest);
      };
      const script = ${JSON.stringify(script)};
      (0, eval)(script);
      (0, eval)(script);
      window.addEventListener = original;
      const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      window.__ZUL_CONTEXT_MENU_DISABLED__ = false;
      const d = Object.getOwnPropertyDescriptor(window, "__ZUL_CONTEXT_MENU_DISABLED__");
      return { added, prevented: event.defaultPrevented, value: window.__ZUL_CONTEXT_MENU_DISABLED__,
               configurable: d.configurable, enumerable: d.enumerable, writable: d.writable };
    })()`,
  );
  const wantMenu = { added: 1, prevented: true, value: true, configurable: false, enumerable: false, writable: false };
  if (JSON.stringify(menu) !== JSON.stringify(wantMenu)) fail(`context-menu script: ${JSON.stringify(menu)}`);

  // The page's exit command ends the client with code 0.
  await evaluate(
    sessionId,
    `new Promise((resolve, reject) => {
      const ws = new WebSocket("ws://" + location.host + "/bridge" + location.search);
      ws.onopen = () => ws.send(JSON.stringify({ id: 9, cmd: "app_exit" }));
      ws.onmessage = (e) => { const m = JSON.parse(e.data); if (m.id === 9) resolve(m); };
      ws.onerror = () => reject(new Error("bridge refused the page"));
      ws.onclose = () => resolve(null);
    })`,
  );
  const closed = new Promise((res) => chromium.once("exit", res));
  await cdp("Browser.close").catch(() => {});
  await withTimeout(closed, 5000, "browser close").catch(() => chromium.kill("SIGKILL"));
} catch (e) {
  fail(e.message);
}
const exit = await withTimeout(clientExit, 15000, "client exit").catch((e) => fail(e.message));
if (exit.code !== 0) fail(`client exit ${JSON.stringify(exit)}: ${clientLog}`);
if (!failed) {
  cleanup();
  console.log("PASS: page served, command and event through the page's bridge, refusals, exit 0");
}
