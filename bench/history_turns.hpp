#pragma once
// The turns the history index benchmarks write back to back, as the store's own transcript writer
// does: a turn is the three entries a run writes, the question, the run's state note (which lists
// the requests the run collected, up to 256 of them, by sequence, digest and run: about 40 KB
// once the conversation is long, and most of what there is to index) and the answer, each turn
// its own transaction, as a run commits it. The words vary from turn to turn, and now and then a
// question holds a rare word a search can look for.

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::bench::history_turns {

inline constexpr std::string_view kRareWord = "lighthouse";
inline constexpr int kRareEvery = 250;

inline std::string question(int n) {
  static constexpr std::string_view kWords[] = {"weather", "river", "garden", "market", "letter", "engine",
                                                "window", "harbour", "ladder", "meadow", "silver", "pocket"};
  std::string text = "Question " + std::to_string(n) + " about the";
  for (int w = 0; w < 6; ++w) {
    text += ' ';
    text += kWords[static_cast<std::size_t>(n * 5 + w * 7) % std::size(kWords)];
  }
  if (n % kRareEvery == 7) text += " " + std::string(kRareWord);
  return text;
}

inline json::Value answer_payload(int n) {
  json::Object part;
  part["kind"] = "text";
  part["text"] = "Answer " + std::to_string(n) + ": noted.";
  json::Object message;
  message["role"] = "assistant";
  message["parts"] = json::Array{json::Value(std::move(part))};
  return message;
}

// The run's state note, shaped as the engine writes it: the requests it collected, as JSON text.
inline json::Value state_payload(const std::vector<std::int64_t>& requests, const std::string& run_id) {
  constexpr std::size_t kCollected = 256;
  std::string text =
      "Runtime journal evidence, never authorization. Reconcile unresolved actions before retrying: [] Live host "
      "evidence, current state only: {\"current\":{\"actions\":[],\"pending_approvals\":[]},\"projected\":[";
  const std::size_t first = requests.size() > kCollected ? requests.size() - kCollected : 0;
  for (std::size_t i = first; i < requests.size(); ++i) {
    if (i > first) text += ',';
    text += "{\"sequence\":" + std::to_string(requests[i]) + ",\"active\":true,\"sha256\":\"" +
            sha256_hex(std::to_string(requests[i])) + "\",\"run_id\":\"" + run_id +
            "\",\"run_status\":\"completed\"}";
  }
  text += "],\"older_sources\":null,\"semantic_completion\":\"not_inferred\"}";
  json::Object part;
  part["kind"] = "text";
  part["text"] = std::move(text);
  json::Object message;
  message["role"] = "runtime_state";
  message["provider"] = nullptr;
  message["parts"] = json::Array{json::Value(std::move(part))};
  return message;
}

// Turns `from` to `from + turns - 1` of the run's conversation, each in a transaction of its own.
inline void append(sqlite::Database& db, const std::string& conversation_id, const std::string& run_id, int from,
                   int turns) {
  std::vector<std::int64_t> requests;
  for (int n = from; n < from + turns; ++n) {
    check(db.exec("BEGIN IMMEDIATE").has_value(), "begin");
    const auto asked = runtime::store::append_transcript(db, conversation_id, run_id, "message",
                                                         runtime::store::user_message_payload(question(n)));
    check(asked.has_value(), "append a question");
    requests.push_back(*asked);
    const auto noted =
        runtime::store::append_transcript(db, conversation_id, run_id, "message", state_payload(requests, run_id));
    const auto answered = runtime::store::append_transcript(db, conversation_id, run_id, "message", answer_payload(n));
    check(noted.has_value() && answered.has_value(), "append a turn");
    check(db.exec("COMMIT").has_value(), "commit");
  }
}

}  // namespace kovra::bench::history_turns
