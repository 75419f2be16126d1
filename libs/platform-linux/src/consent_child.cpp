// The consent dialog as a child process: the alert goes in as JSON on its standard input, the
// answer comes back as JSON on its standard output.

#include "consent_child.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/base/spawn.hpp"

namespace kovra::platform_linux {
namespace {

// Starts a separate dialog program, hands it the alert over one pipe and turns what it prints on
// another into an AlertAnswer. The order is fixed: write the request, close that pipe, read until
// end of file, then reap the child and judge its exit status and JSON. Failures to start the child
// or to get a usable reply become the same error answer, which keeps the alert's own states.
constexpr const char* kDialogProgram = "kovra-consent-dialog";

std::string dialog_path() {
  std::error_code ec;
  // The link gives the running executable's full path, so the dialog is found in the same
  // directory whatever the working directory or PATH.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path() / kDialogProgram).string();
}

std::string alert_json(const platform::Alert& alert) {
  json::Array buttons, titles, states;
  for (const auto& b : alert.buttons) buttons.push_back(json::Value(b.c_str()));
  for (const auto& t : alert.checkbox_titles) titles.push_back(json::Value(t.c_str()));
  for (bool s : alert.states) states.push_back(s);
  return json::to_string(json::Object{{"message", alert.message},
                                      {"informative", alert.informative},
                                      {"buttons", std::move(buttons)},
                                      {"checkbox_titles", std::move(titles)},
                                      {"states", std::move(states)},
                                      {"show_checkboxes", alert.show_checkboxes}});
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text: if 4096 of 10000 bytes go through, the next pass
    // sends the remaining 5904 from offset 4096.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit, bytes are still read but dropped, so a talkative child doesn't block on a
    // full pipe. The size is tested before appending, so the result can exceed 65536 by up to 4095
    // bytes.
    if (out.size() < 65536) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

platform::AlertAnswer failed(const platform::Alert& alert) {
  return platform::AlertAnswer{0, alert.states, std::string("The consent dialog could not be shown")};
}

}  // namespace

platform::AlertAnswer run_consent_dialog(const platform::Alert& alert) {
  const std::string path = dialog_path();
  int to_child[2];
  int from_child[2];
  // The path is tested first, so an empty one returns before any descriptor exists to be closed.
  if (path.empty() || ::pipe2(to_child, O_CLOEXEC) != 0) return failed(alert);
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return failed(alert);
  }
  programs::Command command;
  command.program = path;
  command.argv = {kDialogProgram};
  command.environment = programs::own_environment();
  command.input = to_child[0];
  command.output = from_child[1];
  command.errors = programs::kInherited;
  command.own_group = false;
  auto spawned = programs::spawn(command);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (!spawned) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return failed(alert);
  }
  const pid_t pid = spawned->pid;
  write_all(to_child[1], alert_json(alert));
  ::close(to_child[1]);
  // End of file arrives only once no write end is open, which is why the parent closed its own
  // copy of from_child[1] after spawning.
  const std::string output = read_all(from_child[0]);
  ::close(from_child[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto parsed = json::parse(output);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !parsed || !parsed->is_object()) return failed(alert);
  const auto& o = parsed->get_object();
  const auto* response = o.if_contains("response");
  if (response == nullptr || !response->is_int64()) return failed(alert);
  platform::AlertAnswer answer{static_cast<int>(response->get_int64()), alert.states, std::nullopt};
  if (const auto* states = o.if_contains("states"); states != nullptr && states->is_array()) {
    answer.states.clear();
    // Anything but a JSON true counts as unticked: [true, 1, false] gives true, false, false.
    for (const auto& s : states->get_array()) answer.states.push_back(s.is_bool() && s.get_bool());
  }
  return answer;
}

}  // namespace kovra::platform_linux
