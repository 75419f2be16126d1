#pragma once
// What a benchmark that drives turns over stdio reads of one run.start: the reply and its run's
// run.finished, which may come in either order.

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"

namespace kovra::bench {

struct FinishedRun {
  std::string run_id;
  std::string conversation_id;
};

// Reads lines until the reply to request `id` and its run's run.finished came; the first turn of a
// conversation also waits for its title, so that the title's request never lands in the next turn.
inline FinishedRun read_until_finished(e2e::RuntimeProcess& program, const std::string& id, bool first) {
  FinishedRun out;
  std::set<std::string> finished;
  bool titled = !first;
  while (out.run_id.empty() || !finished.contains(out.run_id) || !titled) {
    auto text = program.read_line(std::chrono::seconds(60));
    check(text.has_value(), "a line of the program");
    const json::Value line = e2e::parse(*text);
    if (!line.is_object()) continue;
    const auto& object = line.as_object();
    if (const auto* reply = object.if_contains("id"); reply != nullptr && *reply == json::Value(id)) {
      if (!object.contains("result")) throw std::runtime_error("run.start refused: " + *text);
      out.run_id = std::string(object.at("result").at("run_id").as_string());
      out.conversation_id = std::string(object.at("result").at("conversation_id").as_string());
      continue;
    }
    const auto* event = object.if_contains("event");
    if (event == nullptr || !event->is_object()) continue;
    const auto& kind = event->at("kind");
    if (kind == json::Value("run.finished")) finished.insert(std::string(event->at("run_id").as_string()));
    if (kind == json::Value("conversation.changed")) titled = true;
  }
  return out;
}

}  // namespace kovra::bench
