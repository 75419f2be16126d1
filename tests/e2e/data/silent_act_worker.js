"use strict";
// A browser worker that connects and shows a blank page but never answers an action, as a worker
// whose browser hangs mid-step does. One JSON line in, one out, as the runtime's worker speaks.
// An action it was sent is marked by the file KOVRA_TEST_ACT_MARKER names.

const fs = require("fs");
const readline = require("readline");

let connected = false;
const page = {
  url: "about:blank", title: "", document_id: "doc-1", observation_id: "obs-1", elements: [], text: "",
  tabs: [{ id: "tab-1", active: true, url: "about:blank", title: "" }],
};

function answer(method, params) {
  switch (method) {
    case "status": return { connected, mode: "dedicated" };
    case "connect": connected = true; return { connected, mode: "dedicated", channel: params.channel || "chrome" };
    case "disconnect": connected = false; return { connected, mode: "dedicated" };
    case "observe": return page;
    case "act":
      if (process.env.KOVRA_TEST_ACT_MARKER) fs.writeFileSync(process.env.KOVRA_TEST_ACT_MARKER, "act\n");
      return undefined;  // never answered
    default: return undefined;
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch (failure) {
    return;
  }
  if (!message || typeof message.id !== "string") return;
  const result = answer(message.method, message.params || {});
  if (result !== undefined) process.stdout.write(JSON.stringify({ id: message.id, result }) + "\n");
});
lines.on("close", () => process.exit(0));
