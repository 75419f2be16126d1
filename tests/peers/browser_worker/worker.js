"use strict";
// The dedicated browser worker of the end-to-end tests, run by node as the runtime's browser worker.
// It starts Debian's Chromium headless with a throwaway profile, drives it over the DevTools pipe,
// and answers the runtime's requests (status, connect, disconnect, observe, act), one JSON line in
// and one JSON line out. Pages are read with the test extension's snapshot function; actions reach
// the page as DevTools input events, the way a person's mouse and keyboard would.
//
// With `--pane <descriptor>` it stands in for the desktop application's browser pane instead: it
// meets the runtime on the pane listener the descriptor names, as the application does, and its
// browser is there from the start.

const { spawn } = require("child_process");
const crypto = require("crypto");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");
const readline = require("readline");
const { readPage } = require("../browser_extension/page_snapshot.js");

const CHROMIUM = "/usr/bin/chromium";
const TEXT_LIMIT = 20000;
const ELEMENT_LIMIT = 400;
const SETTLE_LIMIT_MS = 10000;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function refusal(text) {
  const failure = new Error(text);
  failure.undispatched = true;
  return failure;
}

// One Chromium over its DevTools pipe: fd 3 carries our commands, fd 4 its answers and events,
// each a JSON text ended by a NUL byte.
class Chromium {
  // `profile`: the runtime's browser profile folder; without one a throwaway folder is used and
  // removed when the browser ends.
  constructor(channel, profile) {
    this.channel = channel;
    this.ownProfile = !profile;
    this.profile = profile || fs.mkdtempSync(path.join(os.tmpdir(), "kovra-worker-"));
    if (profile) fs.mkdirSync(profile, { recursive: true, mode: 0o700 });
    this.nextId = 0;
    this.calls = new Map();
    this.buffer = Buffer.alloc(0);
    this.session = null;
    this.targetId = null;
    this.loading = new Set();
    this.closed = false;
    const args = [
      "--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check", "--disable-crash-reporter",
      "--disable-breakpad", "--remote-debugging-pipe", "--user-data-dir=" + this.profile, "--window-size=1280,800",
      "about:blank",
    ];
    // Chromium refuses to run as root with its sandbox on.
    if (process.getuid() === 0) args.unshift("--no-sandbox");
    this.child = spawn(CHROMIUM, args, { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
    this.child.stdio[4].on("data", (chunk) => this.received(chunk));
    this.child.on("exit", () => this.ended());
    this.child.on("error", () => this.ended());
  }

  received(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (let end = this.buffer.indexOf(0); end >= 0; end = this.buffer.indexOf(0)) {
      const text = this.buffer.subarray(0, end).toString("utf8");
      this.buffer = this.buffer.subarray(end + 1);
      this.dispatch(JSON.parse(text));
    }
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const call = this.calls.get(message.id);
      if (!call) return;
      this.calls.delete(message.id);
      if (message.error) call.reject(new Error(call.method + ": " + message.error.message));
      else call.resolve(message.result || {});
      return;
    }
    if (message.sessionId !== this.session) return;
    const frame = message.params && message.params.frameId;
    if (message.method === "Page.frameStartedLoading") this.loading.add(frame);
    if (message.method === "Page.frameStoppedLoading") this.loading.delete(frame);
  }

  ended() {
    if (this.closed) return;
    this.closed = true;
    for (const call of this.calls.values()) call.reject(new Error("The browser has closed."));
    this.calls.clear();
    if (this.ownProfile) fs.rmSync(this.profile, { recursive: true, force: true });
  }

  send(method, params = {}, sessionId = undefined) {
    if (this.closed) return Promise.reject(new Error("The browser has closed."));
    const id = ++this.nextId;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    this.child.stdio[3].write(JSON.stringify(message) + "\0");
    return new Promise((resolve, reject) => this.calls.set(id, { method, resolve, reject }));
  }

  page(method, params = {}) {
    return this.send(method, params, this.session);
  }

  async start() {
    const { targetInfos } = await this.send("Target.getTargets");
    const first = targetInfos.find((target) => target.type === "page");
    const targetId = first ? first.targetId : (await this.send("Target.createTarget", { url: "about:blank" })).targetId;
    await this.attach(targetId);
  }

  async attach(targetId) {
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    this.session = sessionId;
    this.targetId = targetId;
    this.loading.clear();
    await this.page("Page.enable");
    await this.send("Target.activateTarget", { targetId });
  }

  async tabs() {
    const { targetInfos } = await this.send("Target.getTargets");
    return targetInfos
      .filter((target) => target.type === "page")
      .map((target) => ({
        id: target.targetId, title: target.title, url: target.url, active: target.targetId === this.targetId,
      }));
  }

  async close() {
    if (this.closed) return;
    const gone = new Promise((done) => this.child.once("exit", done));
    await this.send("Browser.close").catch(() => {});
    const late = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await gone;
    clearTimeout(late);
  }

  // Runs `func(arg)` in the page. A document replaced under the call is waited for and asked again.
  async evaluate(func, arg) {
    const expression = "(" + func.toString() + ")(" + JSON.stringify(arg) + ")";
    let lastFailure = null;
    for (let attempt = 0; attempt < 5; attempt++) {
      try {
        const answer = await this.page("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
        if (answer.exceptionDetails) {
          const thrown = answer.exceptionDetails.exception;
          throw refusal((thrown && thrown.description) || answer.exceptionDetails.text);
        }
        return answer.result.value;
      } catch (failure) {
        if (failure.undispatched || this.closed) throw failure;
        lastFailure = failure;
        await sleep(100);
        await this.settled();
      }
    }
    throw lastFailure;
  }

  // Waits until no frame of the page loads and its document is complete.
  async settled() {
    const until = Date.now() + SETTLE_LIMIT_MS;
    while (Date.now() < until && !this.closed) {
      if (this.loading.size === 0) {
        const state = await this.page("Runtime.evaluate", { expression: "document.readyState", returnByValue: true })
          .catch(() => null);
        if (state && state.result && state.result.value === "complete") return;
      }
      await sleep(50);
    }
  }

  async mouse(x, y, button, clicks) {
    await this.page("Input.dispatchMouseEvent", { type: "mouseMoved", x, y });
    for (let count = 1; count <= clicks; count++) {
      await this.page("Input.dispatchMouseEvent", { type: "mousePressed", x, y, button, clickCount: count });
      await this.page("Input.dispatchMouseEvent", { type: "mouseReleased", x, y, button, clickCount: count });
    }
  }

  async key(name) {
    const known = KEYS[name];
    const event = known ? { key: name, code: known.code || name, windowsVirtualKeyCode: known.keyCode }
                        : { key: name, text: name, unmodifiedText: name };
    if (known && known.text) event.text = known.text;
    await this.page("Input.dispatchKeyEvent", { type: event.text ? "keyDown" : "rawKeyDown", ...event });
    await this.page("Input.dispatchKeyEvent", { type: "keyUp", ...event });
  }
}

const KEYS = {
  Enter: { keyCode: 13, text: "\r" }, Tab: { keyCode: 9 }, Escape: { keyCode: 27 },
  Space: { keyCode: 32, code: "Space", text: " " },
  Backspace: { keyCode: 8 }, Delete: { keyCode: 46 }, ArrowUp: { keyCode: 38 }, ArrowDown: { keyCode: 40 },
  ArrowLeft: { keyCode: 37 }, ArrowRight: { keyCode: 39 }, Home: { keyCode: 36 }, End: { keyCode: 35 },
  PageUp: { keyCode: 33 }, PageDown: { keyCode: 34 },
};
for (let n = 1; n <= 24; n++) KEYS["F" + n] = { keyCode: 111 + n };

// Runs in the page: where a control is, scrolled into view, and whether a click there reaches it.
function locate(ref) {
  const el = document.querySelector('[data-kovra-ref="' + CSS.escape(ref) + '"]');
  if (!el) return null;
  el.scrollIntoView({ block: "center", inline: "center" });
  const box = el.getBoundingClientRect();
  const x = box.left + box.width / 2;
  const y = box.top + box.height / 2;
  const hit = document.elementFromPoint(x, y);
  const reached = !!hit && (hit === el || el.contains(hit) || (hit.control && hit.control === el));
  return { x, y, reached, checked: !!el.checked, editable: !el.disabled && !el.readOnly };
}

// Runs in the page: focus a control and select its text, so typed text replaces it.
function focusAndSelect(ref) {
  const el = document.querySelector('[data-kovra-ref="' + CSS.escape(ref) + '"]');
  el.focus();
  if (typeof el.select === "function") el.select();
  return document.activeElement === el;
}

// Runs in the page: choose an option of a select. A native dropdown list is drawn outside the page,
// where input events cannot reach it, so the choice is made as the list itself would make it.
function chooseOption({ ref, value }) {
  const el = document.querySelector('[data-kovra-ref="' + CSS.escape(ref) + '"]');
  el.focus();
  el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
  return el.value === value;
}

function focusControl(ref) {
  const el = document.querySelector('[data-kovra-ref="' + CSS.escape(ref) + '"]');
  if (el) el.focus();
  return !!el;
}

// The connection the runtime asked for ({channel, profile}), and its Chromium once started. The
// browser starts on the first request that needs a page, so a connect that nothing uses costs no
// browser start.
const PANE_ORIGIN = "kovra-desktop://pane";
const paneAt = process.argv.indexOf("--pane");
const paneDescriptor = paneAt > 0 ? process.argv[paneAt + 1] : null;

let wanted = paneDescriptor ? { channel: "pane", profile: null } : null;
let browser = null;

function connected() {
  return wanted !== null && (browser === null || !browser.closed);
}

function statusRecord() {
  const out = { connected: connected(), mode: paneDescriptor ? "pane" : "dedicated" };
  if (connected()) out.channel = wanted.channel;
  return out;
}

async function connect(params) {
  if (connected()) return statusRecord();
  const text = (value) => (typeof value === "string" && value !== "" ? value : null);
  wanted = { channel: text(params.channel) || "chrome", profile: text(params.profile) };
  browser = null;
  return statusRecord();
}

async function disconnect() {
  if (browser) await browser.close();
  browser = null;
  wanted = null;
  return statusRecord();
}

async function current() {
  if (!connected()) throw refusal("The browser is not connected.");
  if (browser === null) {
    const starting = new Chromium(wanted.channel, wanted.profile);
    browser = starting;
    await starting.start();
  }
  return browser;
}

async function observe(params) {
  const chromium = await current();
  await chromium.settled();
  const snapshot = await chromium.evaluate(readPage, {
    element_offset: params.element_offset || 0, text_offset: params.text_offset || 0,
    text_query: typeof params.text_query === "string" ? params.text_query : null,
    option_limit: params.option_limit || 200, element_limit: ELEMENT_LIMIT, text_limit: TEXT_LIMIT,
  });
  snapshot.tabs = await chromium.tabs();
  snapshot.observation_id = crypto.randomUUID();
  if (params.screenshot) {
    const shot = await chromium.page("Page.captureScreenshot", { format: "png" });
    snapshot.image_base64 = shot.data;
    snapshot.content_type = "image/png";
  }
  return snapshot;
}

async function control(chromium, ref) {
  const place = await chromium.evaluate(locate, ref);
  if (!place) throw refusal(ref + " is not on the page.");
  if (!place.reached) throw refusal(ref + " is covered by another element.");
  return place;
}

// After input that may start a navigation, the navigation is given a moment to begin.
async function afterInput(chromium) {
  await sleep(100);
  await chromium.settled();
  return { outcome: "done" };
}

async function act(params) {
  const chromium = await current();
  const kind = params.kind;
  switch (kind) {
    case "navigate":
      await chromium.page("Page.navigate", { url: params.value });
      return afterInput(chromium);
    case "back": {
      const { currentIndex, entries } = await chromium.page("Page.getNavigationHistory");
      if (currentIndex < 1) throw refusal("There is no page to go back to.");
      await chromium.page("Page.navigateToHistoryEntry", { entryId: entries[currentIndex - 1].id });
      return afterInput(chromium);
    }
    case "new_tab": {
      const { targetId } = await chromium.send("Target.createTarget", { url: params.value });
      await chromium.attach(targetId);
      return afterInput(chromium);
    }
    case "select_tab": {
      const tabs = await chromium.tabs();
      if (!tabs.some((tab) => tab.id === params.target)) throw refusal("No tab " + params.target + ".");
      await chromium.attach(params.target);
      return { outcome: "done" };
    }
    case "close_tab": {
      const closing = chromium.targetId;
      await chromium.send("Target.closeTarget", { targetId: closing });
      const left = (await chromium.tabs()).filter((tab) => tab.id !== closing);
      const next = left.length
        ? left[0].id
        : (await chromium.send("Target.createTarget", { url: "about:blank" })).targetId;
      await chromium.attach(next);
      return { outcome: "done" };
    }
    case "scroll":
      await chromium.page("Input.dispatchMouseEvent", {
        type: "mouseWheel", x: 640, y: 360, deltaX: 0, deltaY: params.value === "down" ? 360 : -360,
      });
      return afterInput(chromium);
    case "click_at":
      await chromium.mouse(params.x, params.y, "left", 1);
      return afterInput(chromium);
    default:
      return actOnControl(chromium, kind, params);
  }
}

async function actOnControl(chromium, kind, params) {
  const place = await control(chromium, params.target);
  switch (kind) {
    case "click":
      await chromium.mouse(place.x, place.y, "left", 1);
      return afterInput(chromium);
    case "double_click":
      await chromium.mouse(place.x, place.y, "left", 2);
      return afterInput(chromium);
    case "right_click":
      await chromium.mouse(place.x, place.y, "right", 1);
      return afterInput(chromium);
    case "hover":
      await chromium.page("Input.dispatchMouseEvent", { type: "mouseMoved", x: place.x, y: place.y });
      return { outcome: "done" };
    case "set_checked":
      if (place.checked !== (params.value === "true")) await chromium.mouse(place.x, place.y, "left", 1);
      return afterInput(chromium);
    case "fill":
      if (!place.editable) return { outcome: "failed", reason: params.target + " does not take text." };
      await chromium.evaluate(focusAndSelect, params.target);
      if (params.value === "") await chromium.key("Backspace");
      else await chromium.page("Input.insertText", { text: params.value });
      return { outcome: "done" };
    case "select_option":
      if (!(await chromium.evaluate(chooseOption, { ref: params.target, value: params.value }))) {
        return { outcome: "failed", reason: params.target + " has no option " + params.value + "." };
      }
      return { outcome: "done" };
    case "press":
      await chromium.evaluate(focusControl, params.target);
      await chromium.key(params.value);
      return afterInput(chromium);
    default:
      throw refusal("The test worker does not do " + kind + ".");
  }
}

async function handle(method, params) {
  switch (method) {
    case "status": return statusRecord();
    case "connect": return connect(params);
    case "disconnect": return disconnect();
    case "observe": return observe(params);
    case "act": return act(params);
    default: throw refusal("Unknown method " + method + ".");
  }
}

// The pane's link: the hello with the descriptor's token, then the runtime's welcome line; what
// follows are the same request and reply lines as on standard streams.
function paneLink(descriptorPath) {
  const descriptor = JSON.parse(fs.readFileSync(descriptorPath, "utf8"));
  const socket = net.connect(descriptor.port, "127.0.0.1");
  socket.setEncoding("utf8");
  socket.write(JSON.stringify({ token: descriptor.token, origin: PANE_ORIGIN }) + "\n");
  const lines = readline.createInterface({ input: socket });
  let welcomed = false;
  const requests = new (require("events").EventEmitter)();
  lines.on("line", (line) => (welcomed ? requests.emit("line", line) : (welcomed = true)));
  lines.on("close", () => requests.emit("close"));
  socket.on("error", () => {});
  return { input: requests, write: (text) => socket.write(text) };
}

const link = paneDescriptor
  ? paneLink(paneDescriptor)
  : { input: readline.createInterface({ input: process.stdin }), write: (text) => process.stdout.write(text) };

function reply(frame) {
  link.write(JSON.stringify(frame) + "\n");
}

// The runtime sends one request at a time and waits for its answer; the queue keeps it so even
// when lines come together.
let queue = Promise.resolve();
const lines = link.input;
lines.on("line", (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch (failure) {
    return;
  }
  if (!message || typeof message.id !== "string" || typeof message.method !== "string") return;
  // The pane's requests carry the conversation beside the request's own params.
  const params = (paneDescriptor ? (message.params || {}).input : message.params) || {};
  queue = queue.then(async () => {
    try {
      reply({ id: message.id, result: await handle(message.method, params) });
    } catch (failure) {
      reply({
        id: message.id,
        error: { message: String((failure && failure.message) || failure), dispatched: !failure.undispatched },
      });
    }
  });
});
// The runtime has gone: the browser goes with it.
lines.on("close", () => {
  queue.then(disconnect).finally(() => process.exit(0));
});
