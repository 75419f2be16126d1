#pragma once
// A runtime driven through the project methods: each call answers its reply with the event lines
// that came before it, and the state database can be read once the program has ended.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"
#include "e2e/runtime_process.hpp"

namespace kovra::e2e {

struct ProjectAnswer {
  std::vector<json::Value> events;  // event lines read before the reply, in order
  json::Value reply;

  bool ok() const { return reply.is_object() && reply.as_object().contains("result"); }
  const json::Value& result() const { return reply.at("result"); }
  std::string code() const { return ok() ? std::string() : std::string(reply.at("error").at("code").as_string()); }
  std::string message() const {
    return ok() ? std::string() : std::string(reply.at("error").at("message").as_string());
  }
};

class ProjectWire {
 public:
  // Starts the program on `data_dir`; `extra` joins the init params; `program` replaces the built
  // runtime when given (a script that starts it in another setting); `env` ("NAME=value") joins
  // its environment.
  explicit ProjectWire(const std::filesystem::path& data_dir, json::Object extra = {}, std::string program = {},
                       std::vector<std::string> env = {})
      : program_({}, std::move(env), std::move(program)) {
    auto params = init_params(data_dir);
    for (auto& [name, value] : extra) params[name] = value;
    program_.send(request("init", "runtime.init", std::move(params)));
    while (auto line = program_.read_json(60s)) {
      if (const auto* startup = line->as_object().if_contains("startup")) {
        phases.emplace_back(startup->at("phase").as_string());
        continue;
      }
      init_reply = *line;
      break;
    }
  }
  ~ProjectWire() {
    program_.close_input();
    program_.wait_exit(60s);
  }
  ProjectWire(const ProjectWire&) = delete;
  ProjectWire& operator=(const ProjectWire&) = delete;

  bool initialised() const { return init_reply.is_object() && init_reply.as_object().contains("result"); }
  RuntimeProcess& program() { return program_; }

  ProjectAnswer call(std::string_view method, json::Value params) {
    const std::string id = "q" + std::to_string(++calls_);
    program_.send(request(id, method, std::move(params)));
    ProjectAnswer out;
    while (auto line = program_.read_json(60s)) {
      const auto& object = line->as_object();
      if (object.contains("event")) {
        out.events.push_back(object.at("event"));
        continue;
      }
      if (object.contains("id") && object.at("id") == json::Value(id)) {
        out.reply = *line;
        break;
      }
    }
    return out;
  }

  std::vector<std::string> phases;
  json::Value init_reply;

 private:
  RuntimeProcess program_;
  int calls_ = 0;
};

// What a shell command printed, without its last line break.
inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The folder's identity as `stat` prints it: "device inode".
inline std::string stat_identity(const std::filesystem::path& folder) {
  return shell_output("stat -c '%d %i' '" + folder.string() + "'");
}

inline std::string identity_text(const json::Value& project) {
  const auto& identity = project.at("directory_identity");
  return std::to_string(identity.at("device").to_number<std::uint64_t>()) + " " +
         std::to_string(identity.at("inode").to_number<std::uint64_t>());
}

}  // namespace kovra::e2e
