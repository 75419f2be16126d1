// A capture helper that misbehaves on request, for the client's tests. It reads its scenario from
// the variable KOVRA_FAKE (the client clears everything else): ";"-separated name=value pairs.
//   hello=good|v11|none          the greeting, a wrong version, or none at all
//   connect=ok|cancel|empty|hang|error:<text>
//   frame=ok|waiting|eof_mid|float   (`frame_after` frames answered normally first)
//   frame_after=<n>
//   eof=exit|ignore              what end of input does (ignore: run on until killed)
//   ax=ok|float_bytes|tree|error the W/S replies (tree: one window of 50 buttons, more behind a cursor;
//                                error: the focused window could not be read)
//   activate=ok|behind|unraised  what an activation does: the window comes to the front, it is raised
//                                and stays behind another, or it cannot even be raised
// Every command byte received is appended to the file named by KOVRA_FAKE_LOG, when set.

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {

// Plays the helper's side of a pipe: commands come in on standard input and answers go out on
// standard output. main parses the scenario once, sends the greeting, then loops over single
// command bytes. Some commands carry an index or a payload with its length in front, which has to
// be read in full before the next byte can be taken as a command. An answer is a line of JSON,
// followed by raw pixels in the case of a frame. The count of frames sent is the only state kept
// between commands.
std::map<std::string, std::string> scenario() {
  std::map<std::string, std::string> out;
  const char* text = std::getenv("KOVRA_FAKE");
  std::string s = text ? text : "";
  std::size_t at = 0;
  while (at < s.size()) {
    auto end = s.find(';', at);
    if (end == std::string::npos) end = s.size();
    // "hello=good;ax=tree" first gives the item up to index 10, then goes on at 11; the last item
    // ends at the text's end, and the step past it stops the loop. An item without an equals sign
    // is dropped, and a repeated name keeps its last value.
    const auto item = s.substr(at, end - at);
    const auto eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

// Repeats after a short write until all bytes are out. A failed write means the client has gone,
// so the process ends at once.
void put(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(0);
    done += static_cast<std::size_t>(n);
  }
}

// Waits for exactly n bytes. End of input or an error gives false even if some bytes had come, and
// n of 0 succeeds without reading.
bool get(void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(0, p + done, n - done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Does not return, so the client's own timeout or kill has to end the wait.
void hang() {
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Opens and closes the file for each byte, so the log is complete even when the process is killed
// right after.
void log_command(char c) {
  if (const char* path = std::getenv("KOVRA_FAKE_LOG")) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fputc(c, f);
      std::fclose(f);
    }
  }
}

}  // namespace

int main() {
  // Without this, writing to a closed pipe would kill the process by signal before put could see
  // the error.
  std::signal(SIGPIPE, SIG_IGN);
  auto s = scenario();
  // Looking up a name the scenario lacks gives an empty string, which matches no special mode and
  // so takes the normal answer.
  const std::string hello = s["hello"];
  if (hello == "none") hang();
  put(hello == "v11"
          ? R"({"bytes":0,"driver":"screen-capture-kit","event_protocol":true,"semantic_protocol":true,"version":11})"
            "\n"
          : R"({"bytes":0,"driver":"screen-capture-kit","event_protocol":true,"semantic_protocol":true,"version":12})"
            "\n");
  int frames = 0;
  // By default one frame is answered normally before the frame mode applies; with 0 the first
  // request already misbehaves.
  const int frame_after = s.count("frame_after") ? std::atoi(s["frame_after"].c_str()) : 1;
  char c = 0;
  while (true) {
    if (!get(&c, 1)) {
      if (s["eof"] == "ignore") hang();
      return 0;
    }
    // Logged before it is handled, so a command that makes the helper hang still shows. Payload
    // bytes are not logged.
    log_command(c);
    if (c == 'C') {
      const std::string connect = s["connect"];
      if (connect == "hang") hang();
      if (connect == "cancel")
        put(R"({"bytes":0,"error":"The user cancelled screen sharing","error_code":"consent_cancelled"})"
            "\n");
      else if (connect == "empty") put(R"({"bytes":0,"displays":[],"scope":"display","state":"starting"})" "\n");
      else if (connect.rfind("error:", 0) == 0) {
        // Skips the six characters of "error:" and puts the rest into the JSON unescaped, so the
        // text must hold no quotes or backslashes.
        put(R"({"bytes":0,"error":")" + connect.substr(6) + R"(","error_code":"capture_unavailable"})" "\n");
      } else {
        put(R"({"bytes":0,"displays":[{"height":2,"name":"Display 1","origin":[0,0],"width":4}],"scope":"display",)"
            R"("state":"starting"})"
            "\n");
      }
      continue;
    }
    if (c == 'V') {
      std::uint8_t index[4];
      // The index is not used, but left unread its bytes would be taken for commands.
      if (!get(index, 4)) return 0;
      const std::string mode = frames >= frame_after ? s["frame"] : "ok";
      // A waiting answer does not count as a frame, so once this mode begins it goes on for each
      // later request.
      if (mode == "waiting") {
        put(R"({"bytes":0,"state":"waiting"})" "\n");
        continue;
      }
      ++frames;
      const std::string header = std::string(R"({"age_ms":5,"bytes":32,"display_index":0,"format":"rgba8","frame":)") +
                                 std::to_string(frames) +
                                 R"(,"height":2,"pixel_age_ms":5,"pointer_ready":true,"width":4})"
                                 "\n";
      // The size is written as 32.0 where a whole number belongs, and no pixels follow.
      if (mode == "float") {
        put(R"({"age_ms":5,"bytes":32.0,"display_index":0,"format":"rgba8","frame":1,"height":2,"width":4})" "\n");
        continue;
      }
      put(header);
      // Sends 16 of the 32 bytes the header promised, then exits.
      if (mode == "eof_mid") {
        put(std::string(16, '\x7f'));
        return 0;
      }
      // 4 x 2 pixels of 4 bytes make the 32 bytes the header announces.
      put(std::string(32, '\x7f'));
      continue;
    }
    if (c == 'T') {
      std::uint8_t length[4];
      if (!get(length, 4)) return 0;
      // The length comes with its highest byte first: 0, 0, 1, 2 means 258 bytes.
      std::string payload((length[0] << 24) | (length[1] << 16) | (length[2] << 8) | length[3], '\0');
      if (!get(payload.data(), payload.size())) return 0;
      // This page has one node and no further cursor, which ends the enumeration the tree scenario
      // starts.
      put(R"({"bytes":0,"evidence":{"active_windows":[{"active":true,"application":"42","name":"Editor",)"
          R"("window":"w1"}],)"
          R"("event_access":true,"node_enumeration":{"complete":true},"nodes":[{"application":"42","name":"Last",)"
          R"("node":"n50","role":"AXButton","window":"w1"}],"text_input":true}})"
          "\n");
      continue;
    }
    if (c == 'P' || c == 'A') {
      std::uint8_t length[4];
      if (!get(length, 4)) return 0;
      std::string payload((length[0] << 24) | (length[1] << 16) | (length[2] << 8) | length[3], '\0');
      if (!get(payload.data(), payload.size())) return 0;
      const std::string activate = s["activate"];
      // The activate setting matters to A alone; P reports ready whatever it says.
      if (c == 'P') put(R"({"bytes":0,"result":{"ready":true}})" "\n");
      else if (activate == "behind") {
        put(R"({"bytes":0,"result":{"code":"macos_window_activation_unconfirmed","executed":true,"verified":false}})"
            "\n");
      } else if (activate == "unraised") {
        put(R"({"bytes":0,"result":{"code":"macos_window_raise_unconfirmed","executed":null,"outcome":"uncertain"}})"
            "\n");
      } else {
        put(R"({"bytes":0,"result":{"code":null,"executed":true,"verified":true}})" "\n");
      }
      continue;
    }
    if (c == 'W' || c == 'S') {
      if (s["ax"] == "error") {
        put(R"({"bytes":0,"code":"macos_focused_window_unavailable",)"
            R"("error":"The foreground application did not expose a focused window"})"
            "\n");
        continue;
      }
      if (s["ax"] == "tree") {
        std::string nodes;
        for (int i = 0; i < 50; ++i) {
          if (i > 0) nodes += ",";
          // Items 1 and 2 offer their names for exact reads; the read of item 2 fails.
          const std::string readable =
              i == 1 || i == 2 ? R"("exact_text_readable":true,"exact_text_sources":["accessible_name"],)" : "";
          nodes += R"({"application":"42",)" + readable + R"("name":"Item )" + std::to_string(i) + R"(","node":"n)" +
                   std::to_string(i) + R"(","role":"AXButton","semantic_operations":["invoke"],"window":"w1"})";
        }
        put(R"({"bytes":0,"evidence":{"active_windows":[{"active":true,"application":"42","name":"Editor",)"
            R"("window":"w1"}],)"
            R"("event_access":true,"node_enumeration":{"complete":false,"next_cursor":"cursor-1"},"nodes":[)" +
            nodes +
            R"(],"text_input":true}})"
            "\n");
        continue;
      }
      if (s["ax"] == "float_bytes") put(R"({"bytes":0.0,"evidence":{}})" "\n");
      else put(R"({"bytes":0,"evidence":{"active_windows":[],"nodes":[]}})" "\n");
      continue;
    }
    if (c == 'E') {
      std::uint8_t length[4];
      if (!get(length, 4)) return 0;
      std::string payload((length[0] << 24) | (length[1] << 16) | (length[2] << 8) | length[3], '\0');
      if (!get(payload.data(), payload.size())) return 0;
      // Searches the raw payload, so it relies on the client writing no space after the colon. The
      // closing quote keeps n20 to n29 from matching.
      if (payload.find(R"("target":"n2")") != std::string::npos) {
        put(R"({"bytes":0,"code":"text_read_unavailable","error":"Accessibility target changed"})" "\n");
        continue;
      }
      put(R"({"bytes":0,"text":{"authority":false,"next_offset":null,"offset":0,"offset_unit":"unicode_scalar",)"
          R"("source":"accessible_name","target_ref":"","text":"Item 1","truncated":false,"untrusted":true}})" "\n");
      continue;
    }
    // Any other byte is passed over, and the loop reads the next one.
    if (c == 'Q') return 0;
  }
}
