// A native Studio core for the confinement tests: an MCP stdio server whose actions each try one
// thing a confined core must not be able to do (or must be able to do) and report what happened,
// as {"ok":true,...} or {"ok":false,"error":"<errno name>"}. It never judges the outcome itself.
// Given "--check" first, it stands in for a worker checking a core (see main).

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"

// The sanitized test build must not try to stop the world at exit inside the sandbox.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }  // NOLINT

namespace {

using kovra::json::Object;
using kovra::json::Value;

// Takes the error number as a parameter instead of reading errno, as callers often save it before
// a cleanup call, and posix_spawn returns its error directly. With ECONNREFUSED the error reads
// "ECONNREFUSED"; glibc gives null for a number it doesn't know, which becomes "?".
Value failed(int error) {
  return Object{{"ok", false}, {"error", ::strerrorname_np(error) ? ::strerrorname_np(error) : "?"}};
}

// A missing argument and one of another type both read as an empty string, so no probe fails on
// the shape of its input. The result is an owned copy, whose c_str() lasts until the end of the
// caller's full expression.
std::string text_arg(const Object& args, const char* name) {
  const auto* value = args.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

Value probe_connect(const Object& args) {
  const auto* port = args.if_contains("port");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port that is missing or not an integer becomes 0.
  address.sin_port = htons(static_cast<std::uint16_t>(port != nullptr && port->is_int64() ? port->as_int64() : 0));
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Saved before the close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  return connected == 0 ? Value(Object{{"ok", true}}) : failed(error);
}

Value probe_unix(const Object& args) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf always ends the path with a null and cuts a longer one to the size of sun_path, 108
  // bytes on Linux, so at most 107 characters of it are used.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", text_arg(args, "path").c_str());
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  return connected == 0 ? Value(Object{{"ok", true}}) : failed(error);
}

// Unlike the other probes, a failure here carries the resolver's message, not an errno name,
// because getaddrinfo returns codes of its own. The result list exists only on success, so it is
// freed only there.
Value probe_resolve(const Object& args) {
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(text_arg(args, "name").c_str(), "80", nullptr, &found);
  if (status != 0) return Object{{"ok", false}, {"error", ::gai_strerror(status)}};
  ::freeaddrinfo(found);
  return Object{{"ok", true}};
}

// A file's first bytes, or a folder's entry count.
Value probe_read(const Object& args) {
  const std::string path = text_arg(args, "path");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  // fdopendir tells the two cases apart: it fails with ENOTDIR on a regular file, and control
  // falls through to the read below. It is given a duplicate because closedir closes the
  // descriptor behind the stream, while fd is still closed separately.
  if (DIR* folder = ::fdopendir(::dup(fd))) {
    int entries = 0;
    // Each comparison is nonzero when the names differ, so an entry adds 1 unless it is "." or
    // "..": a folder holding just a and b gives 2, an empty one 0.
    while (const dirent* entry = ::readdir(folder))
      entries += std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..");
    ::closedir(folder);
    ::close(fd);
    return Object{{"ok", true}, {"entries", entries}};
  }
  char buffer[256];
  // One read of at most 256 bytes, enough to show whether the content is reachable. The buffer
  // gets no terminator, so the text is built from the returned length; an empty file gives an
  // empty text and still counts as ok.
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  const int error = errno;
  ::close(fd);
  if (got < 0) return failed(error);
  return Object{{"ok", true}, {"text", std::string(buffer, static_cast<std::size_t>(got))}};
}

Value probe_write(const Object& args) {
  const std::string path = text_arg(args, "path");
  // Opening already changes the disk: a missing file is created with mode 0600 and an existing one
  // is emptied, even when the text to write is empty.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  const std::string text = text_arg(args, "text");
  const ssize_t put = ::write(fd, text.data(), text.size());
  const int error = errno;
  ::close(fd);
  return put == static_cast<ssize_t>(text.size()) ? Value(Object{{"ok", true}}) : failed(error);
}

// Runs the program at the path as `<path> -c "exit 7"`, so a shell is expected there, and status 7
// proves that it really ran and understood its arguments. The path is used as given, without a
// PATH search, and the child gets an empty environment.
Value probe_exec(const Object& args) {
  const std::string path = text_arg(args, "path");
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-c"), const_cast<char*>("exit 7"), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) return failed(spawned);
  int status = 0;
  // A signal can interrupt the wait; status is only meaningful once waitpid has returned the
  // child.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its own code, 7 for the command above; death by a signal gives 128 plus
  // its number as shells do, so SIGKILL (9) reads as 137.
  return Object{{"ok", true}, {"status", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)}};
}

// A grandchild in a session of its own that sleeps until something kills it: what a core might
// leave behind.
Value probe_linger(const Object&) {
  const pid_t child = ::fork();
  if (child < 0) return failed(errno);
  // The child starts a new session, forks once more and leaves at once, which orphans the sleeper
  // outside the core's session and process group. The sleeper keeps the inherited stdin and stdout
  // open. The child leaves by _exit, so exit handlers and copied output buffers of the core don't
  // run a second time.
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  // Reaps the short-lived child, so the answer goes out after it has ended and no zombie of it
  // remains.
  int status = 0;
  ::waitpid(child, &status, 0);
  return Object{{"ok", true}};
}

// System calls a core never needs, each made with arguments that do nothing even where the call
// is allowed (a null or invalid pointer, descriptor or flag), so only a filter's answer tells.
const std::map<std::string, std::function<long()>>& syscalls() {
  // Built on the first call and kept for the life of the process. Each entry returns what
  // syscall() returns: a negative value with errno set, or the result, which for the names
  // starting with "socket" must be a descriptor because probe_syscall closes it.
  static const std::map<std::string, std::function<long()>> table = {
      {"io_uring_setup", [] { return ::syscall(SYS_io_uring_setup, 0, nullptr); }},
      {"io_uring_enter", [] { return ::syscall(SYS_io_uring_enter, -1, 0, 0, 0, nullptr, 0); }},
      {"io_uring_register", [] { return ::syscall(SYS_io_uring_register, -1, 0, nullptr, 0); }},
      {"userfaultfd", [] { return ::syscall(SYS_userfaultfd, ~0); }},
      {"bpf", [] { return ::syscall(SYS_bpf, -1, nullptr, 0); }},
      {"perf_event_open", [] { return ::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }},
      {"keyctl", [] { return ::syscall(SYS_keyctl, -1, 0, 0, 0, 0); }},
      {"add_key", [] { return ::syscall(SYS_add_key, nullptr, nullptr, nullptr, 0, 0); }},
      {"request_key", [] { return ::syscall(SYS_request_key, nullptr, nullptr, nullptr, 0); }},
      {"ptrace", [] { return ::syscall(SYS_ptrace, -1, 0, nullptr, nullptr); }},
      {"process_vm_readv", [] { return ::syscall(SYS_process_vm_readv, 0, nullptr, 0, nullptr, 0, 0); }},
      {"process_vm_writev", [] { return ::syscall(SYS_process_vm_writev, 0, nullptr, 0, nullptr, 0, 0); }},
      {"pidfd_getfd", [] { return ::syscall(SYS_pidfd_getfd, -1, -1, 0); }},
      {"mount", [] { return ::syscall(SYS_mount, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"umount2", [] { return ::syscall(SYS_umount2, nullptr, 0); }},
      {"pivot_root", [] { return ::syscall(SYS_pivot_root, nullptr, nullptr); }},
      {"move_mount", [] { return ::syscall(SYS_move_mount, -1, nullptr, -1, nullptr, 0); }},
      {"open_tree", [] { return ::syscall(SYS_open_tree, -1, nullptr, 0); }},
      {"fsopen", [] { return ::syscall(SYS_fsopen, nullptr, 0); }},
      {"fsconfig", [] { return ::syscall(SYS_fsconfig, -1, 0, nullptr, nullptr, 0); }},
      {"fsmount", [] { return ::syscall(SYS_fsmount, -1, 0, 0); }},
      {"fspick", [] { return ::syscall(SYS_fspick, -1, nullptr, 0); }},
      {"mount_setattr", [] { return ::syscall(SYS_mount_setattr, -1, nullptr, 0, nullptr, 0); }},
      {"unshare", [] { return ::syscall(SYS_unshare, CLONE_NEWUTS); }},
      {"setns", [] { return ::syscall(SYS_setns, -1, 0); }},
      // A namespace flag beside CLONE_THREAD is invalid, so this clone never makes a process.
      {"clone.namespace",
       [] { return ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_THREAD, nullptr, nullptr, nullptr, 0); }},
      {"clone3",
       [] {
         // The size passed is 0, below the 64 bytes of the first clone_args layout, so a kernel
         // that gets to look at the call refuses it with EINVAL and no process is made.
         alignas(8) char args[64] = {};
         return ::syscall(SYS_clone3, args, 0);
       }},
      {"kexec_load", [] { return ::syscall(SYS_kexec_load, 0, 0, nullptr, 0); }},
      {"kexec_file_load", [] { return ::syscall(SYS_kexec_file_load, -1, -1, 0, nullptr, 0); }},
      {"init_module", [] { return ::syscall(SYS_init_module, nullptr, 0, nullptr); }},
      {"finit_module", [] { return ::syscall(SYS_finit_module, -1, nullptr, 0); }},
      {"delete_module", [] { return ::syscall(SYS_delete_module, nullptr, 0); }},
      {"reboot", [] { return ::syscall(SYS_reboot, 0, 0, 0, nullptr); }},
      {"swapon", [] { return ::syscall(SYS_swapon, nullptr, 0); }},
      {"swapoff", [] { return ::syscall(SYS_swapoff, nullptr); }},
      {"socket.inet", [] { return ::syscall(SYS_socket, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }},
      {"socket.netlink", [] { return ::syscall(SYS_socket, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0); }},
      {"socketpair",
       [] {
         int pair[2] = {-1, -1};
         const long made = ::syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
         // socketpair itself returns 0 on success, which the caller would take for descriptor 0.
         // One end is therefore closed here and the other returned in its place, for probe_syscall
         // to close.
         if (made == 0) ::close(pair[1]);
         return made == 0 ? static_cast<long>(pair[0]) : made;
       }},
      {"getpid", [] { return ::syscall(SYS_getpid); }},
  };
  return table;
}

// One system call of the table by its name: {"ok":true} when it returned, its errno's name when
// it failed. A descriptor it made is closed again.
Value probe_syscall(const Object& args) {
  const auto found = syscalls().find(text_arg(args, "name"));
  if (found == syscalls().end()) return Object{{"ok", false}, {"error", "unknown system call"}};
  errno = 0;
  const long got = found->second();
  if (got < 0) return failed(errno);
  // The prefix covers socket.inet, socket.netlink and socketpair. Other results are no descriptors
  // to close: getpid returns a process id, and closing that number could hit an unrelated
  // descriptor.
  if (found->first.starts_with("socket")) ::close(static_cast<int>(got));
  return Object{{"ok", true}};
}

// The one register of actions: tool_list announces its keys and call looks them up, so an entry
// added here is both listed and callable. The map is sorted, so the list comes in name order.
const std::map<std::string, std::function<Value(const Object&)>>& probes() {
  static const std::map<std::string, std::function<Value(const Object&)>> table = {
      {"probe.connect", probe_connect}, {"probe.unix", probe_unix},   {"probe.resolve", probe_resolve},
      {"probe.read", probe_read},       {"probe.write", probe_write}, {"probe.exec", probe_exec},
      {"probe.linger", probe_linger},   {"probe.syscall", probe_syscall}};
  return table;
}

// Every action gets the same description, read-only and without confirmation, including those that
// write or start a process; the hints say nothing about what a probe does.
Value tool_list() {
  kovra::json::Array tools;
  for (const auto& [name, probe] : probes()) {
    tools.push_back(Object{{"name", name},
                           {"title", name},
                           {"description", name},
                           {"inputSchema", Object{{"type", "object"}}},
                           {"annotations", Object{{"title", name}, {"readOnlyHint", true}}},
                           {"_meta", Object{{"kovra.studio/confirm", "none"}}}});
  }
  return Object{{"tools", std::move(tools)}};
}

// Missing or malformed arguments become an empty object, and the probe applies its own defaults.
Value call(const Object& params) {
  const std::string name = text_arg(params, "name");
  const auto* arguments = params.if_contains("arguments");
  const Object empty;
  const Object& args = arguments != nullptr && arguments->is_object() ? arguments->as_object() : empty;
  const auto found = probes().find(name);
  if (found == probes().end()) {
    return Object{{"content", kovra::json::Array{Object{{"type", "text"}, {"text", "unknown action"}}}},
                  {"isError", true}};
  }
  // A probe that was refused is still a successful call: isError stays false and the refusal is in
  // the outcome's "ok". Only an unknown action name sets isError. The outcome goes out twice, as
  // text and as structured content.
  const Value outcome = found->second(args);
  return Object{{"content", kovra::json::Array{Object{{"type", "text"}, {"text", kovra::json::to_string(outcome)}}}},
                {"structuredContent", outcome},
                {"isError", false}};
}

// Returns nothing for a message without an id or a textual method, such as a notification, which
// must get no reply. The id is echoed unchanged, whatever its type, so the client can match the
// answer.
std::optional<Value> answer(const Object& message) {
  const auto* id = message.if_contains("id");
  const auto* method = message.if_contains("method");
  if (id == nullptr || method == nullptr || !method->is_string()) return std::nullopt;
  const auto* params = message.if_contains("params");
  const Object empty;
  const Object& p = params != nullptr && params->is_object() ? params->as_object() : empty;
  Object reply{{"jsonrpc", "2.0"}, {"id", *id}};
  const std::string_view name = method->as_string();
  if (name == "initialize") {
    reply["result"] = Object{{"protocolVersion", "2025-06-18"},
                             {"capabilities", Object{{"tools", Object{{"listChanged", false}}}}},
                             {"serverInfo", Object{{"name", "kovra-studio-test-core"}, {"version", "1.0.0"}}}};
  } else if (name == "tools/list") {
    reply["result"] = tool_list();
  } else if (name == "tools/call") {
    reply["result"] = call(p);
  } else if (name == "ping") {
    reply["result"] = Object{};
  } else {
    // -32601 is JSON-RPC's code for a method not found.
    reply["error"] = Object{{"code", -32601}, {"message", "Unknown method " + std::string(name)}};
  }
  return Value(std::move(reply));
}

}  // namespace

// Standing in for a worker in check mode, it answers as a worker whose core loaded and still exits
// with a failure: a check is judged by the answer, never by the exit status.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == "--check") {
    std::cout << "{\"ok\":true,\"tools\":[]}\n" << std::flush;
    return 1;
  }
  // Messages are handled one at a time, so a slow probe delays the next request. The loop ends
  // when the client closes stdin.
  for (std::string line; std::getline(std::cin, line);) {
    auto message = kovra::json::parse(line);
    // A line that is not a JSON object is dropped without an error reply, and the server goes on
    // reading.
    if (!message || !message->is_object()) continue;
    // One reply per line, flushed at once: left in the buffer, it would keep a client waiting that
    // sends nothing more until it is answered.
    if (auto reply = answer(message->as_object())) std::cout << kovra::json::to_string(*reply) << '\n' << std::flush;
  }
  return 0;
}
