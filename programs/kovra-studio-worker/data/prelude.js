(() => {
  const host = globalThis.__kovraHost;
  delete globalThis.__kovraHost;

  const call = (fn, ...args) => {
    const out = host[fn](...args.map((arg) => JSON.stringify(arg === undefined ? null : arg)));
    return out === "" ? undefined : JSON.parse(out);
  };

  const storeHandle = (name) => Object.freeze({
    all: (sql, params = []) => call("sql", name, "all", sql, params),
    get: (sql, params = []) => call("sql", name, "all", sql, params)[0],
    run: (sql, params = []) => call("sql", name, "run", sql, params),
    transaction(work) {
      call("sql", name, "run", "BEGIN IMMEDIATE", []);
      try {
        const out = work();
        call("sql", name, "run", "COMMIT", []);
        return out;
      } catch (error) {
        call("sql", name, "run", "ROLLBACK", []);
        throw error;
      }
    },
  });

  const folderHandle = (name) => Object.freeze({
    list: (path = "") => call("folder", name, "list", path, null),
    read: (path) => call("folder", name, "read", path, null),
    write: (path, text) => call("folder", name, "write", path, String(text)),
    exists: (path) => call("folder", name, "exists", path, null),
  });

  const refused = (error) => {
    const text = String(error?.message ?? error);
    const at = text.indexOf(": ");
    const head = at > 0 ? text.slice(0, at) : "";
    const failure = new Error(at > 0 ? text.slice(at + 2) : text);
    failure.code = /^[a-z_]+$/.test(head) ? head : "studio_request_failed";
    throw failure;
  };

  const connectionHandle = (key) => Object.freeze({
    async fetch(url, init = {}) {
      let reply;
      try {
        reply = call("request", "kovra/connections/fetch", {
          connection: key,
          url: String(url),
          method: init.method ?? "GET",
          headers: init.headers ?? {},
          body: init.body,
        });
      } catch (error) {
        refused(error);
      }
      const body = reply.body;
      const status = reply.status;
      return Object.freeze({
        status,
        ok: status >= 200 && status < 300,
        headers: Object.freeze({ ...(reply.headers ?? {}) }),
        text: async () => body ?? "",
        json: async () => JSON.parse(body ?? "null"),
      });
    },
  });

  const handles = (names, make) => Object.freeze(Object.fromEntries(names.map((name) => [name, make(name)])));
  const keys = call("keys");
  const sdk = Object.freeze({
    stores: handles(keys.stores, storeHandle),
    folders: handles(keys.folders, folderHandle),
    connections: handles(keys.connections, connectionHandle),
  });

  const module = globalThis.__kovraStudioModule;
  const definition = module?.default ?? module;
  if (!definition || typeof definition.factory !== "function") {
    throw new Error("Lõi phải export default defineStudio(...) từ @kovra/studio/core.");
  }
  const actions = definition.factory(sdk);
  if (!actions || typeof actions !== "object") {
    throw new Error("defineStudio phải trả về một object các hành động.");
  }

  const confirmOf = (action) => action.confirm ?? (action.effect === "write" ? "approval" : "none");
  const problemOf = (name, action) => {
    if (!/^[a-z][a-z0-9_]*(\.[a-z][a-z0-9_]*)+$/.test(name)) return "tên phải dạng nhom.viec, chữ thường.";
    if (typeof action.title !== "string" || action.title.trim() === "") return "thiếu title.";
    if (action.effect !== "read" && action.effect !== "write") return 'effect phải là "read" hoặc "write".';
    if (typeof action.run !== "function") return "thiếu hàm run.";
    if (!["none", "approval", "proposal"].includes(confirmOf(action))) {
      return "confirm phải là none, approval hoặc proposal.";
    }
    return undefined;
  };
  const record = (name, action) => {
    const meta = { "kovra.studio/confirm": confirmOf(action) };
    if (action.undoable !== undefined) meta["kovra.studio/undoable"] = Boolean(action.undoable);
    if (action.caller !== undefined) meta["kovra.studio/caller"] = action.caller;
    if (action.context) meta["kovra.studio/context"] = true;
    if (action.examples !== undefined) meta["kovra.studio/examples"] = action.examples;
    return {
      name,
      title: action.title,
      description: action.description ?? action.title,
      inputSchema: action.input ?? { type: "object", properties: {}, additionalProperties: false },
      annotations: { title: action.title, readOnlyHint: action.effect === "read" },
      _meta: meta,
    };
  };

  const declared = [];
  for (const name of Object.keys(actions)) {
    const action = actions[name] ?? {};
    const problem = problemOf(name, action);
    if (problem !== undefined) throw new Error(`Hành động ${name}: ${problem}`);
    declared.push(record(name, action));
  }

  globalThis.__kovraDeclared = JSON.stringify(declared);
  globalThis.__kovraCall = async (name, input, context) => {
    const action = Object.hasOwn(actions, name) ? actions[name] : undefined;
    if (!action) throw new Error(`Không có hành động ${name}.`);
    const result = await action.run(JSON.parse(input), Object.freeze(JSON.parse(context)));
    return result === undefined ? "{}" : JSON.stringify(result);
  };
})();
