#pragma once
// A runtime driven through the Studio core methods, where requests overlap: a page call still
// waiting on its core while other methods run. Requests go out under ids of their own; replies are
// kept by id as they arrive, and event lines are kept in order, so a test awaits any of them in
// any order. Also the Studio packages with the native page core, and the processes of a core.

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/runtime_process.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {

class StudioCoreWire {
 public:
  StudioCoreWire(const std::filesystem::path& data_dir, std::vector<std::string> env, std::string program = {})
      : program_({}, std::move(env), std::move(program)) {
    program_.send(request("init", "runtime.init", init_params(data_dir)));
    init_reply = await_reply("init", 60s);
    if (initialised()) call("account.session", json::Object{{"identity", "person@example.com"}});
  }
  ~StudioCoreWire() {
    program_.close_input();
    program_.wait_exit(60s);
  }

  bool initialised() const { return init_reply && init_reply->as_object().contains("result"); }
  RuntimeProcess& program() { return program_; }

  std::string send(std::string_view method, json::Value params) {
    const std::string id = "c" + std::to_string(++calls_);
    program_.send(request(id, method, std::move(params)));
    return id;
  }

  // The reply of `id`, reading on until it came; none when the program fell silent.
  std::optional<json::Value> await_reply(const std::string& id, std::chrono::milliseconds quiet = 60s) {
    while (!replies_.count(id)) {
      if (!read_one(quiet)) return std::nullopt;
    }
    return replies_.at(id);
  }

  // Sends and awaits; the reply line (a result or an error).
  json::Value call(std::string_view method, json::Value params) {
    return await_reply(send(method, std::move(params))).value_or(json::Value(nullptr));
  }

  // The first event of `kind` read from now on, within `quiet` of silence.
  std::optional<json::Value> await_event(std::string_view kind, std::chrono::milliseconds quiet = 30s) {
    for (;;) {
      for (; events_taken_ < events_.size(); ++events_taken_) {
        if (events_[events_taken_].at("kind") == json::Value(kind)) return events_[events_taken_++];
      }
      if (!read_one(quiet)) return std::nullopt;
    }
  }

  // Events of `kind` read so far whose data is exactly `data` (compact JSON).
  std::size_t events_like(std::string_view kind, const std::string& data) const {
    std::size_t count = 0;
    for (const auto& event : events_) {
      if (event.at("kind") == json::Value(kind) && json::to_string(event.at("data")) == data) ++count;
    }
    return count;
  }

  // Every event read so far.
  const std::vector<json::Value>& events() const { return events_; }

  // Skips the events read so far, for await_event.
  void forget_events() { events_taken_ = events_.size(); }

  std::optional<json::Value> init_reply;
  // Given each line that is neither an event nor a reply (the vault's `secret_request` lines).
  std::function<void(const json::Object&)> on_other;

 private:
  bool read_one(std::chrono::milliseconds quiet) {
    auto line = program_.read_json(quiet);
    if (!line) return false;
    const auto& object = line->as_object();
    if (const auto* event = object.if_contains("event")) {
      events_.push_back(*event);
    } else if (const auto* id = object.if_contains("id"); id != nullptr && id->is_string()) {
      replies_[std::string(id->as_string())] = *line;
    } else if (on_other) {
      on_other(object);
    }
    return true;
  }

  RuntimeProcess program_;
  std::map<std::string, json::Value> replies_;
  std::vector<json::Value> events_;
  std::size_t events_taken_ = 0;
  int calls_ = 0;
};

inline bool is_error(const json::Value& reply, std::string_view message) {
  const auto* object = reply.if_object();
  const auto* error = object != nullptr ? object->if_contains("error") : nullptr;
  return error != nullptr && error->at("message") == json::Value(message);
}

inline const json::Value& result_of(const json::Value& reply) { return reply.at("result"); }

// Whether `done` holds within `limit`, asked every 20 ms.
template <typename Done>
bool comes_true_within(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The pids of the processes whose command line names `path` (the sandbox launcher and the core
// inside it both do), seen from outside their namespaces.
inline std::vector<int> processes_naming(const std::string& path) {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (auto* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(path) != std::string::npos) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

}  // namespace kovra::e2e
