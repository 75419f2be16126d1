// The module `@kovra/studio/core` as a Studio core sees it: `defineStudio` and the shapes the
// worker hands to a core (its stores, folders and connections, and each call's context).

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// The context of one call: who called, the person's language, the install's settings and the run.
export interface CallContext {
  readonly caller: string;
  readonly locale: string | null;
  readonly settings: any;
  readonly runId: string | null;
}

export interface RunResult {
  changes: number;
  lastInsertRowid: number;
}

// One SQLite store of the Studio; values are always bound through `?`.
export interface StoreHandle {
  all<T = any>(sql: string, params?: unknown[]): T[];
  get<T = any>(sql: string, params?: unknown[]): T | undefined;
  run(sql: string, params?: unknown[]): RunResult;
  transaction<T>(work: () => T): T;
}

export interface FolderEntry {
  name: string;
  kind: "file" | "folder";
  size: number;
}

// A folder the person granted, or a store of kind "folder".
export interface FolderHandle {
  list(path?: string): FolderEntry[];
  read(path: string): string;
  write(path: string, text: string): void;
  exists(path: string): boolean;
}

export interface ConnectionResponse {
  readonly status: number;
  readonly ok: boolean;
  readonly headers: Readonly<Record<string, string>>;
  text(): Promise<string>;
  json(): Promise<any>;
}

export interface ConnectionRequest {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
}

// An outside service the Studio declares; Kovra adds its key or token to the request.
export interface ConnectionHandle {
  fetch(url: string, init?: ConnectionRequest): Promise<ConnectionResponse>;
}

export interface CoreSdk {
  readonly stores: Readonly<Record<string, StoreHandle>>;
  readonly folders: Readonly<Record<string, FolderHandle>>;
  readonly connections: Readonly<Record<string, ConnectionHandle>>;
}

export interface Action<Input = any> {
  title: string;
  description?: string;
  effect: "read" | "write";
  confirm?: "none" | "approval" | "proposal";
  undoable?: boolean;
  caller?: "user" | "agent";
  context?: boolean;
  input?: { [key: string]: Json };
  examples?: Input[];
  run(input: Input, ctx: CallContext): unknown;
}

export type Actions = Record<string, Action>;

export interface StudioDefinition {
  readonly factory: (sdk: CoreSdk) => Actions;
}

export function defineStudio(factory: (sdk: CoreSdk) => Actions): StudioDefinition;
