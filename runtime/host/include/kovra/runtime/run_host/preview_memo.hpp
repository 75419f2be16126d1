#pragma once
// The write previews taken to ask the person about a files call, kept for that call's dispatch:
// the action the journal stores carries the diff the person approved, and the preview (a read and
// a diff of the whole file) is taken once per call, not once for the question and again for the
// journal. An entry is named by the call's invocation id and fingerprint and taken at most once; a
// question that was never followed by its call ages out, so the memo stays small.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "kovra/base/json.hpp"

namespace kovra::runtime::run_host {

class PreviewMemo {
 public:
  static constexpr std::size_t kKept = 16;

  void keep(std::string invocation_id, std::string fingerprint, json::Value preview);
  // The preview kept for exactly this call, forgotten as it is handed out.
  std::optional<json::Value> take(const std::string& invocation_id, const std::string& fingerprint);

 private:
  struct Entry {
    std::string invocation_id;
    std::string fingerprint;
    json::Value preview;
  };
  std::mutex lock_;
  std::deque<Entry> entries_;
};

}  // namespace kovra::runtime::run_host
