// A native Studio core for the runtime's page and run tests: an MCP stdio server whose actions
// read and write its "main" store, wait on request, stand for the page only, fail, and tell what
// the runtime bound into its environment. Its context action answers as the Studio's setting
// `context` says: "hang" never answers in time, "large" answers 9000 bytes of structured content.
// Each call runs on a thread of its own, so a slow call never holds back the next request. It
// counts its starts in its data folder and, while a test keeps a marker there, dies at start.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "kovra/base/json.hpp"

// The sanitized test build cannot stop the world at exit inside the sandbox, whose filter refuses
// ptrace.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }  // NOLINT

namespace {

using namespace kovra;

std::mutex out_lock;

void write_line(const json::Value& message) {
  std::lock_guard guard(out_lock);
  std::cout << json::to_string(message) << '\n' << std::flush;
}

// The core's own requests to the runtime (`kovra/connections/fetch`), waiting for their answers by
// id.
std::mutex asked_lock;
std::condition_variable answered;
std::map<std::string, std::optional<json::Value>> asked;
int next_ask = 0;

// Sends `params` as `kovra/connections/fetch` and waits for the runtime's answer (its result or
// its error object).
json::Value ask_runtime(const json::Value& params) {
  std::string id;
  {
    std::lock_guard guard(asked_lock);
    id = "fetch-" + std::to_string(++next_ask);
    asked[id];
  }
  write_line(json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "kovra/connections/fetch"}, {"params", params}});
  std::unique_lock guard(asked_lock);
  answered.wait(guard, [&] { return asked[id].has_value(); });
  json::Value out = std::move(*asked[id]);
  asked.erase(id);
  // A large body would not fit the action's answer: its size stands for it.
  auto* result = out.as_object().if_contains("result");
  auto* fields = result != nullptr ? result->if_object() : nullptr;
  auto* body = fields != nullptr ? fields->if_contains("body") : nullptr;
  if (body != nullptr && body->is_string() && body->as_string().size() > 65536) {
    const auto size = body->as_string().size();
    fields->erase("body");
    fields->emplace("body_bytes", size);
  }
  return out;
}

// An answer of the runtime to one of the core's requests; false for any other message.
bool take_answer(const json::Object& message) {
  const auto* id = message.if_contains("id");
  if (message.contains("method") || id == nullptr || !id->is_string()) return false;
  std::lock_guard guard(asked_lock);
  auto it = asked.find(std::string(id->as_string()));
  if (it == asked.end()) return true;
  if (const auto* result = message.if_contains("result")) {
    it->second = json::Object{{"result", *result}};
  } else {
    it->second = json::Object{{"error", message.contains("error") ? message.at("error") : json::Value(nullptr)}};
  }
  answered.notify_all();
  return true;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

json::Value env_json(const char* name) {
  auto parsed = json::parse(env_text(name));
  return parsed ? *parsed : json::Value(nullptr);
}

json::Object tool(std::string name, std::string title, bool read, json::Object meta,
                  json::Object properties = {}) {
  json::Object schema{{"type", "object"}, {"properties", std::move(properties)}};
  return json::Object{{"name", name},
                      {"title", title},
                      {"description", title},
                      {"inputSchema", std::move(schema)},
                      {"annotations", json::Object{{"title", title}, {"readOnlyHint", read}}},
                      {"_meta", std::move(meta)}};
}

json::Array tools() {
  return json::Array{
      tool("notes.list", "Ghi chú", true, {{"kovra.studio/confirm", "none"}, {"kovra.studio/context", true}}),
      tool("notes.add", "Thêm", false, {{"kovra.studio/confirm", "approval"}, {"kovra.studio/undoable", true}},
           {{"text", json::Object{{"type", "string"}}}}),
      tool("notes.purge", "Xoá hết", false, {{"kovra.studio/confirm", "approval"}, {"kovra.studio/caller", "user"}}),
      tool("slow.wait", "Chờ", true, {{"kovra.studio/confirm", "none"}},
           {{"ms", json::Object{{"type", "integer"}}}, {"until", json::Object{{"type", "string"}}}}),
      tool("store.churn", "Ghi liên tục", false, {{"kovra.studio/confirm", "none"}},
           {{"ms", json::Object{{"type", "integer"}}}}),
      tool("folders.show", "Thư mục", true, {{"kovra.studio/confirm", "none"}}),
      tool("fail.now", "Hỏng", true, {{"kovra.studio/confirm", "none"}}),
      tool("fetch.read", "Đọc dịch vụ", true, {{"kovra.studio/confirm", "none"}},
           {{"request", json::Object{{"type", "object"}}}}),
      tool("fetch.write", "Ghi dịch vụ", false, {{"kovra.studio/confirm", "none"}},
           {{"request", json::Object{{"type", "object"}}}}),
  };
}

// The "main" store the runtime named in KOVRA_STUDIO_STORES, opened for one action.
sqlite3* open_store() {
  const auto stores = env_json("KOVRA_STUDIO_STORES");
  const auto* object = stores.if_object();
  const auto* main = object != nullptr ? object->if_contains("main") : nullptr;
  if (main == nullptr) return nullptr;
  sqlite3* db = nullptr;
  if (sqlite3_open(std::string(main->at("path").as_string()).c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

std::int64_t count_notes(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  std::int64_t count = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM notes", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return count;
}

bool insert_note(sqlite3* db, const std::string& text) {
  sqlite3_stmt* statement = nullptr;
  bool done = sqlite3_prepare_v2(db, "INSERT INTO notes(body) VALUES(?1)", -1, &statement, nullptr) == SQLITE_OK &&
              sqlite3_bind_text(statement, 1, text.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
              sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  return done;
}

json::Value answer(json::Value structured, bool failed = false) {
  return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", json::to_string(structured)}}}},
                      {"structuredContent", std::move(structured)},
                      {"isError", failed}};
}

std::int64_t integer(const json::Value& arguments, std::string_view name) {
  const auto* object = arguments.if_object();
  const auto* value = object != nullptr ? object->if_contains(name) : nullptr;
  return value != nullptr && value->is_int64() ? value->as_int64() : 0;
}

std::string text(const json::Value& arguments, std::string_view name) {
  const auto* object = arguments.if_object();
  const auto* value = object != nullptr ? object->if_contains(name) : nullptr;
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The Studio's setting `context`, as the runtime sends the effective values with every call.
std::string context_setting(const json::Value& meta) {
  const auto* fields = meta.if_object();
  const auto* settings = fields != nullptr ? fields->if_contains("kovra.studio/settings") : nullptr;
  const auto* values = settings != nullptr ? settings->if_object() : nullptr;
  const auto* mode = values != nullptr ? values->if_contains("context") : nullptr;
  return mode != nullptr && mode->is_string() ? std::string(mode->as_string()) : std::string();
}

json::Value run_action(const std::string& name, const json::Value& arguments, const json::Value& meta) {
  if (name == "notes.list") {
    const std::string mode = context_setting(meta);
    if (mode == "hang") {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return answer(json::Object{{"late", true}});
    }
    // {"pad":"…"} is 10 bytes around the padding.
    if (mode == "large") return answer(json::Object{{"pad", std::string(8990, 'x')}});
  }
  if (name == "folders.show") return answer(json::Object{{"folders", env_json("KOVRA_STUDIO_FOLDERS")}});
  if (name == "fail.now") return answer(json::Object{{"error", "broken"}}, true);
  if (name == "slow.wait") {
    // The test sees the call under way by this file in the data folder. It lasts `ms`, or until the
    // test puts the file `until` names there, when it names one (`ms` then only bounds a test that
    // never does).
    const std::string data = env_text("KOVRA_STUDIO_DATA");
    std::ofstream(data + "/slow.started") << "started\n";
    const std::chrono::milliseconds ms(integer(arguments, "ms"));
    const std::string until = text(arguments, "until");
    if (until.empty()) std::this_thread::sleep_for(ms);
    const auto end = std::chrono::steady_clock::now() + ms;
    while (!until.empty() && !std::filesystem::exists(data + "/" + until) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return answer(json::Object{{"waited", true}});
  }
  // An outside request through the runtime's connections, from a read or a write action.
  if (name == "fetch.read" || name == "fetch.write") {
    const auto* object = arguments.if_object();
    const auto* request = object != nullptr ? object->if_contains("request") : nullptr;
    json::Value asked = request != nullptr ? *request : json::Value(json::Object{});
    // A body longer than the desktop may send in one line is made here: {"body_bytes": n}.
    const auto* bytes = object != nullptr ? object->if_contains("body_bytes") : nullptr;
    if (bytes != nullptr && bytes->is_int64() && asked.is_object()) {
      asked.as_object()["body"] = std::string(static_cast<std::size_t>(bytes->as_int64()), 'b');
    }
    return answer(ask_runtime(asked));
  }
  sqlite3* db = open_store();
  if (db == nullptr) return answer(json::Object{{"error", "no store"}}, true);
  json::Value out;
  if (name == "notes.list") {
    out = answer(json::Object{{"count", count_notes(db)}});
  } else if (name == "notes.add" || name == "notes.purge") {
    const bool added = name == "notes.add" ? insert_note(db, "note") : sqlite3_exec(db, "DELETE FROM notes", nullptr,
                                                                                    nullptr, nullptr) == SQLITE_OK;
    out = answer(json::Object{{"revision", count_notes(db)}}, !added);
  } else if (name == "store.churn") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(integer(arguments, "ms"));
    std::int64_t written = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (insert_note(db, std::string(512, 'x'))) ++written;
    }
    std::ofstream(env_text("KOVRA_STUDIO_DATA") + "/churn.done") << written << "\n";
    out = answer(json::Object{{"written", written}});
  } else {
    out = answer(json::Object{{"error", "unknown"}}, true);
  }
  sqlite3_close(db);
  return out;
}

void serve(const json::Value& message) {
  const auto& object = message.as_object();
  if (take_answer(object)) return;
  const auto* id = object.if_contains("id");
  const auto* method = object.if_contains("method");
  if (id == nullptr || method == nullptr || !method->is_string()) return;
  const std::string name(method->as_string());
  json::Object reply{{"jsonrpc", "2.0"}, {"id", *id}};
  if (name == "initialize") {
    reply["result"] = json::Object{{"protocolVersion", "2025-06-18"},
                                   {"capabilities", json::Object{{"tools", json::Object{{"listChanged", false}}}}},
                                   {"serverInfo", json::Object{{"name", "studio-page-core"}, {"version", "1.0.0"}}}};
  } else if (name == "tools/list") {
    reply["result"] = json::Object{{"tools", tools()}};
  } else if (name == "tools/call") {
    const auto& params = object.at("params");
    std::thread([reply, params]() mutable {
      const std::string action(params.at("name").as_string());
      const auto* arguments = params.as_object().if_contains("arguments");
      const auto* meta = params.as_object().if_contains("_meta");
      reply["result"] = run_action(action, arguments != nullptr ? *arguments : json::Value(nullptr),
                                   meta != nullptr ? *meta : json::Value(nullptr));
      write_line(reply);
    }).detach();
    return;
  } else if (name == "ping") {
    reply["result"] = json::Object{};
  } else {
    reply["error"] = json::Object{{"code", -32601}, {"message", "Unknown method " + name}};
  }
  write_line(reply);
}

}  // namespace

int main() {
  // Each start is counted in the data folder; while the test keeps `exit.at.start` there, the core
  // dies at once, before its handshake.
  const std::string data = env_text("KOVRA_STUDIO_DATA");
  std::ofstream(data + "/starts", std::ios::app) << "start\n";
  if (std::ifstream(data + "/exit.at.start")) return 3;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = kovra::json::parse(line);
    if (message && message->is_object()) serve(*message);
  }
  // Detached calls still running end with the process.
  std::_Exit(0);
}
