// The Studio builder the tests run in place of the desktop app's: `node build.mjs <studio folder>`.
//
// It type-checks the core's TypeScript (library ES2022, no DOM, no Node), bundles the core's source
// into its entry as one script that sets `var __kovraStudioModule` (what the worker's prelude
// reads), and prints one JSON answer on stdout: {"ok": bool, "errors": [{file, line, column,
// message}]}, files relative to the Studio folder, lines and columns from 1. The module
// `@kovra/studio/core` is ours (studio-core/ beside this script). A Studio without a worker core
// has nothing to build.

import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.KOVRA_STUDIO_BUILDER_MODULES ?? "/var/cache/kovra/studio-builder/node_modules";
const require = createRequire(path.join(modules, "kovra-studio-builder.cjs"));
const studioCore = path.join(here, "studio-core");
const studioCoreModule = "@kovra/studio/core";

const answer = (ok, errors) => {
  process.stdout.write(JSON.stringify({ ok, errors }) + "\n");
};

const item = (folder, file, line, column, message) => ({
  file: file ? path.relative(folder, path.resolve(folder, file)) : "",
  line,
  column,
  message,
});

// The core's source and entry as the manifest names them, or nothing for a Studio without a worker
// core.
const coreFiles = (folder) => {
  const manifest = JSON.parse(fs.readFileSync(path.join(folder, "studio.json"), "utf8"));
  const core = manifest?.core;
  if (!core || core.kind !== "worker" || typeof core.entry !== "string") return undefined;
  const source = typeof core.source === "string" ? core.source : "core/index.ts";
  if (!fs.existsSync(path.join(folder, source))) return undefined;
  return { source: path.join(folder, source), entry: path.join(folder, core.entry) };
};

const typeCheck = (ts, folder, source) => {
  const options = {
    target: ts.ScriptTarget.ES2022,
    lib: ["lib.es2022.d.ts"],
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    strict: true,
    noEmit: true,
    skipLibCheck: true,
    types: [],
    allowImportingTsExtensions: true,
    paths: { [studioCoreModule]: [path.join(studioCore, "index.d.ts")] },
  };
  const program = ts.createProgram([source], options);
  return ts.getPreEmitDiagnostics(program).map((d) => {
    const message = ts.flattenDiagnosticMessageText(d.messageText, "\n");
    if (!d.file || d.start === undefined) return item(folder, "", 0, 0, message);
    const at = d.file.getLineAndCharacterOfPosition(d.start);
    return item(folder, d.file.fileName, at.line + 1, at.character + 1, message);
  });
};

const studioCorePlugin = {
  name: "kovra-studio-core",
  setup(build) {
    build.onResolve({ filter: /^@kovra\/studio\/core$/ }, () => ({ path: path.join(studioCore, "index.js") }));
  },
};

const bundle = async (esbuild, folder, files) => {
  try {
    await esbuild.build({
      entryPoints: [files.source],
      outfile: files.entry,
      bundle: true,
      format: "iife",
      globalName: "__kovraStudioModule",
      platform: "neutral",
      target: "es2022",
      charset: "utf8",
      legalComments: "none",
      logLevel: "silent",
      plugins: [studioCorePlugin],
    });
    return [];
  } catch (failure) {
    if (!Array.isArray(failure?.errors)) throw failure;
    return failure.errors.map((e) =>
      item(folder, e.location?.file ?? "", e.location?.line ?? 0, (e.location?.column ?? -1) + 1, e.text),
    );
  }
};

const main = async () => {
  const folder = path.resolve(process.argv[2] ?? ".");
  const files = coreFiles(folder);
  if (!files) return answer(true, []);
  const ts = require("typescript");
  const checked = typeCheck(ts, folder, files.source);
  if (checked.length > 0) return answer(false, checked);
  const bundled = await bundle(require("esbuild"), folder, files);
  answer(bundled.length === 0, bundled);
};

main().catch((failure) =>
  answer(false, [{ file: "", line: 0, column: 0, message: String(failure?.message ?? failure) }]));
