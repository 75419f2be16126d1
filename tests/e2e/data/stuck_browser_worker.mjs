// A browser worker (the runtime's dedicated browser, on its standard streams) that shows one blank
// page and never answers the one request named by KOVRA_TEST_STUCK_METHOD ("observe" or "act"):
// a call that reaches it stays under way until the runtime is killed. As it takes that request it
// writes its process id into the file KOVRA_TEST_STUCK_MARK, so a test knows the call went out, and
// to which process.
import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const stuck = process.env.KOVRA_TEST_STUCK_METHOD;
const mark = process.env.KOVRA_TEST_STUCK_MARK;
let observations = 0;

function page() {
  observations += 1;
  return {
    url: "about:blank",
    title: "Blank",
    document_id: "doc-1",
    tab_id: "1",
    width: 800,
    height: 600,
    elements: [],
    element_offset: 0,
    element_total: 0,
    text: "A blank page.",
    text_offset: 0,
    text_total_chars: 13,
    tabs: [{ id: "1", title: "Blank", url: "about:blank", active: true }],
    observation_id: `obs-${observations}`,
    capabilities: { action_sequences: 2 },
  };
}

function answer(method) {
  if (method === "status") return { connected: true, mode: "dedicated", tab_id: "1" };
  if (method === "observe") return page();
  if (method === "act") return { outcome: "done" };
  return null;
}

createInterface({ input: process.stdin }).on("line", (line) => {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    return;
  }
  if (!request || typeof request.id !== "string") return;
  if (request.method === stuck) {
    if (mark) writeFileSync(mark, String(process.pid));
    return;
  }
  const result = answer(request.method);
  const reply = result === null ? { id: request.id, error: { message: "Unknown method" } } : { id: request.id, result };
  process.stdout.write(JSON.stringify(reply) + "\n");
});
