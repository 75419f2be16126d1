#pragma once
// A streaming reader of server-sent events: body bytes go in as they arrive, complete events come
// out. Nothing but the event being assembled and an unfinished line is kept.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::agent_model::sse {

struct Event {
  std::string event;  // the "event" field; empty when none was given
  std::string data;   // the "data" lines joined with "\n"
  std::string id;     // the last "id" field seen so far in the stream

  bool operator==(const Event&) const = default;
};

class Reader {
 public:
  // Refuses an event (or one line) that grows beyond `max_event_bytes`.
  explicit Reader(std::size_t max_event_bytes = std::size_t{16} << 20) : max_event_(max_event_bytes) {}

  // Appends the events completed by `bytes` to `out`. Lines may end in "\r\n", "\n" or "\r", and a
  // chunk may end anywhere, even between "\r" and "\n".
  Result<void> feed(std::string_view bytes, std::vector<Event>& out);

  // True while part of an event or line is waiting for more bytes.
  bool pending() const { return !line_.empty() || has_data_ || !event_.empty(); }

 private:
  Result<void> line(std::string_view text, std::vector<Event>& out);

  std::size_t max_event_;
  std::string line_;
  std::string event_;
  std::string data_;
  std::string id_;
  bool has_data_ = false;
  bool after_cr_ = false;
  bool started_ = false;  // a leading byte-order mark has been looked for
};

}  // namespace kovra::agent_model::sse
