// The test extension's service worker: it connects to the runtime through the native messaging
// host and answers the runtime's browser requests (status, observe, act) against the active tab,
// as the product's extension would. Just enough of a page reader and of the actions for the
// end-to-end tests: controls get stable refs stored on the elements themselves.

importScripts("page_snapshot.js");

const HOST = "com.kovra.native_host";
const TEXT_LIMIT = 20000;
const ELEMENT_LIMIT = 400;

let port = null;

function connect() {
  port = chrome.runtime.connectNative(HOST);
  port.onMessage.addListener(onMessage);
  port.onDisconnect.addListener(() => {
    port = null;
  });
}

// The runtime may not be there yet, or it restarted: look again every half second. The calls
// also keep the service worker from being put to sleep between connections.
setInterval(() => {
  if (!port) connect();
  chrome.runtime.getPlatformInfo(() => {});
}, 500);

function send(message) {
  if (port) port.postMessage(message);
}

async function onMessage(message) {
  if (!message || typeof message.id !== "string" || typeof message.method !== "string") return;
  try {
    const result = await handle(message.method, message.params || {});
    send({ id: message.id, result });
  } catch (failure) {
    const dispatched = !(failure && failure.undispatched);
    send({ id: message.id, error: { message: String((failure && failure.message) || failure), dispatched } });
  }
  if (message.method === "status" && message.params && message.params.readiness_events_v1) {
    const tab = await workTab().catch(() => null);
    send({ event: "browser.readiness", tab_authorized: tab !== null, tab_id: tab ? String(tab.id) : undefined });
  }
}

function refusal(text) {
  const failure = new Error(text);
  failure.undispatched = true;
  return failure;
}

async function workTab() {
  const tabs = await chrome.tabs.query({ active: true });
  const web = tabs.find((tab) => /^https?:/.test(tab.url || "")) || tabs[0];
  if (!web) throw refusal("No tab is open.");
  return web;
}

async function settled(tabId) {
  for (let i = 0; i < 100; i++) {
    const tab = await chrome.tabs.get(tabId);
    if (tab.status === "complete") return tab;
    await new Promise((done) => setTimeout(done, 50));
  }
  return chrome.tabs.get(tabId);
}

async function inPage(tabId, func, args) {
  let lastFailure = null;
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      const [frame] = await chrome.scripting.executeScript({ target: { tabId }, func, args });
      return frame.result;
    } catch (failure) {
      // A document that was replaced under the call: wait for the new one and try again.
      lastFailure = failure;
      await settled(tabId);
    }
  }
  throw lastFailure;
}

async function handle(method, params) {
  if (method === "status") {
    const tab = await workTab().catch(() => null);
    return { connected: true, mode: "extension", tab_id: tab ? String(tab.id) : null };
  }
  if (method === "observe") return observe(params);
  if (method === "act") return act(params);
  throw new Error("Unknown method " + method);
}

async function observe(params) {
  const tab = await settled((await workTab()).id);
  const snapshot = await inPage(tab.id, readPage, [
    { element_offset: params.element_offset || 0, text_offset: params.text_offset || 0,
      text_query: typeof params.text_query === "string" ? params.text_query : null,
      option_limit: params.option_limit || 200, element_limit: ELEMENT_LIMIT, text_limit: TEXT_LIMIT },
  ]);
  const tabs = await chrome.tabs.query({});
  snapshot.tabs = tabs.map((t) => ({ id: String(t.id), title: t.title || "", url: t.url || "", active: !!t.active }));
  snapshot.observation_id = crypto.randomUUID();
  // It takes batches of steps (the second version of action sequences) and says so when it observes.
  snapshot.capabilities = { action_sequences: 2 };
  if (params.screenshot) {
    try {
      const url = await chrome.tabs.captureVisibleTab(tab.windowId, { format: "png" });
      snapshot.image_base64 = url.slice(url.indexOf(",") + 1);
      snapshot.content_type = "image/png";
    } catch (failure) {
      // A headless browser may have nothing to capture; the page's controls still answer.
    }
  }
  return snapshot;
}

async function act(params) {
  const tab = await workTab();
  const kind = params.kind;
  if (kind === "navigate") {
    await chrome.tabs.update(tab.id, { url: params.value });
    await settled(tab.id);
    return { outcome: "done" };
  }
  if (kind === "new_tab") {
    const created = await chrome.tabs.create({ url: params.value, active: true });
    await settled(created.id);
    return { outcome: "done" };
  }
  if (kind === "select_tab") {
    await chrome.tabs.update(Number(params.target), { active: true }).catch(() => {
      throw refusal("No tab " + params.target + ".");
    });
    return { outcome: "done" };
  }
  if (kind === "close_tab") {
    await chrome.tabs.remove(tab.id);
    return { outcome: "done" };
  }
  if (kind === "back") {
    await chrome.tabs.goBack(tab.id);
    await settled(tab.id);
    return { outcome: "done" };
  }
  const answer = await inPage(tab.id, actInPage, [params]);
  if (answer && answer.refused) throw refusal(answer.refused);
  return answer;
}

// Runs in the page: one action on a control, answered before any navigation it starts.
function actInPage(params) {
  const find = (ref) => document.querySelector('[data-kovra-ref="' + CSS.escape(ref) + '"]');
  const el = params.target ? find(params.target) : null;
  if (params.target && !el) return { refused: params.target + " is not on the page." };
  const later = (fn) => setTimeout(fn, 0);
  const changed = () => {
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  };
  switch (params.kind) {
    case "click":
      later(() => el.click());
      return { outcome: "done" };
    case "double_click":
      later(() => el.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
      return { outcome: "done" };
    case "right_click":
      el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true }));
      return { outcome: "done" };
    case "hover":
      el.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
      return { outcome: "done" };
    case "fill":
      if (el.disabled || el.readOnly) return { outcome: "failed", reason: params.target + " does not take text." };
      el.focus();
      el.value = params.value;
      changed();
      return { outcome: "done" };
    case "select_option":
      el.value = params.value;
      changed();
      return { outcome: "done" };
    case "set_checked":
      if (el.checked !== (params.value === "true")) later(() => el.click());
      return { outcome: "done" };
    case "press": {
      const key = params.value;
      el.focus();
      el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
      el.dispatchEvent(new KeyboardEvent("keyup", { key, bubbles: true }));
      if (key === "Enter" && el.form) later(() => el.form.requestSubmit());
      return { outcome: "done" };
    }
    case "scroll":
      window.scrollBy(0, params.value === "down" ? innerHeight / 2 : -innerHeight / 2);
      return { outcome: "done" };
    case "click_at": {
      const hit = document.elementFromPoint(params.x, params.y);
      if (!hit) return { outcome: "failed", reason: "Nothing is at that point." };
      later(() => hit.click());
      return { outcome: "done" };
    }
    default:
      return { refused: "The test extension does not do " + params.kind + "." };
  }
}

connect();
