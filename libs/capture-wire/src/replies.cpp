// Reply headers of the capture pipe.

#include "kovra/capture_wire/replies.hpp"

#include <algorithm>
#include <vector>

#include "kovra/capture_wire/protocol.hpp"

namespace kovra::capture_wire {
namespace {

void write_sorted(json::Writer& w, const json::Value& v) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    std::vector<const json::Object::value_type*> members;
    members.reserve(o.size());
    for (const auto& m : o) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    w.raw('{');
    bool first = true;
    for (const auto* m : members) {
      if (!first) w.raw(',');
      first = false;
      w.key(m->key());
      write_sorted(w, m->value());
    }
    w.raw('}');
    return;
  }
  if (v.is_array()) {
    w.raw('[');
    bool first = true;
    for (const auto& item : v.get_array()) {
      if (!first) w.raw(',');
      first = false;
      write_sorted(w, item);
    }
    w.raw(']');
    return;
  }
  w.value(v);
}

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

std::string sorted_text(const json::Value& value) {
  std::string out;
  {
    json::Writer w(out);
    write_sorted(w, value);
  }
  return out;
}

Result<void> write_reply(ByteSink& out, const json::Object& header, std::span<const std::uint8_t> raw) {
  if (raw.size() > kMaxRawBytes) return Error::coded("capture_transport", "Frame exceeds transport limit");
  std::string line = sorted_text(header);
  line.push_back('\n');
  KOVRA_TRY_VOID(out.write_all(as_bytes(line)));
  if (!raw.empty()) KOVRA_TRY_VOID(out.write_all(raw));
  return out.flush();
}

json::Object hello_header() {
  return json::Object{{"bytes", 0},
                      {"driver", "screen-capture-kit"},
                      {"event_protocol", true},
                      {"semantic_protocol", true},
                      {"version", 12}};
}

Result<std::string> payload_command(char byte, std::string_view json_text) {
  if (json_text.size() > kMaxPayload) return Error::coded("capture_request_too_large", "AX request is too large");
  std::string out;
  out.reserve(5 + json_text.size());
  out.push_back(byte);
  put_u32(out, static_cast<std::uint32_t>(json_text.size()));
  out.append(json_text);
  return out;
}

std::string frame_command(std::uint32_t index) {
  std::string out(1, command::frame);
  put_u32(out, index);
  return out;
}

Result<json::Value> read_header(ByteSource& in) {
  std::string line;
  std::uint8_t byte = 0;
  while (line.size() <= kMaxHeaderLine) {
    if (!in.read_exact({&byte, 1})) break;
    line.push_back(static_cast<char>(byte));
    if (byte != '\n') continue;
    if (line.size() == 1) break;
    return json::parse(line);
  }
  return Error::coded("capture_header", "Capture helper closed or returned an invalid header");
}

}  // namespace kovra::capture_wire
