// Server-sent events, read as the event-stream format defines them.

#include "kovra/agent_model/sse.hpp"

#include "kovra/base/result.hpp"

namespace kovra::agent_model::sse {

namespace {

// Splits a byte stream into server-sent events, wherever the chunks happen to break. feed cuts the
// input into lines and keeps an unfinished one in line_ for the next call, and line gathers fields
// until a blank line completes the event. Chunks must be fed in order, and an event without its
// closing blank line is not emitted.
constexpr std::string_view kEventTooLarge = "A server-sent event is larger than allowed.";

}  // namespace

Result<void> Reader::feed(std::string_view bytes, std::vector<Event>& out) {
  if (!started_) {
    // Wait for three bytes to decide about a byte-order mark.
    if (line_.size() + bytes.size() < 3 && !bytes.empty()) {
      line_.append(bytes);
      return ok();
    }
    // The held bytes go in front, so a mark split over chunks is still recognized. An empty chunk
    // also ends the wait.
    started_ = true;
    std::string head = std::move(line_);
    line_.clear();
    head.append(bytes);
    std::string_view rest(head);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    return feed(rest, out);  // started_ is set: the owned copy is read once
  }
  std::size_t i = 0;
  // A CR at the end of the last chunk already closed its line. The LF belongs to it and would
  // otherwise read as a blank line, ending the event early.
  if (after_cr_ && !bytes.empty() && bytes.front() == '\n') ++i;
  after_cr_ = false;
  while (i < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      // Bounds a line whose end has not come yet; the check in line sees only finished ones.
      if (line_.size() + (bytes.size() - i) > max_event_) return Error::coded("sse_event_too_large", kEventTooLarge);
      line_.append(bytes.substr(i));
      break;
    }
    if (line_.empty()) {
      KOVRA_TRY_VOID(line(bytes.substr(i, end - i), out));
    } else {
      line_.append(bytes.substr(i, end - i));
      const std::string whole = std::move(line_);
      line_.clear();
      KOVRA_TRY_VOID(line(whole, out));
    }
    i = end + 1;
    if (bytes[end] == '\r') {
      if (i == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[i] == '\n') {
        ++i;
      }
    }
  }
  return ok();
}

Result<void> Reader::line(std::string_view text, std::vector<Event>& out) {
  if (text.empty()) {
    // id_ is copied, as it also holds for later events, while event_ and data_ start anew. Without
    // a data field nothing is emitted.
    if (has_data_) out.push_back(Event{std::move(event_), std::move(data_), id_});
    event_.clear();
    data_.clear();
    has_data_ = false;
    return ok();
  }
  if (text.front() == ':') return ok();  // a comment
  std::string_view field = text;
  std::string_view value;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The 1 allows for the joining newline: data lines "a" and "b" make three characters.
    if (data_.size() + value.size() + 1 > max_event_) return Error::coded("sse_event_too_large", kEventTooLarge);
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_.assign(value);
  }
  // "retry" and unknown fields are of no use to a client that never reconnects.
  return ok();
}

}  // namespace kovra::agent_model::sse
