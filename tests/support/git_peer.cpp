// The loopback git server and its repository fixtures.

#include "support/git_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#ifndef KOVRA_SOURCE_DIR
#error "KOVRA_SOURCE_DIR must name the source tree"
#endif

namespace kovra::testing {
namespace {

// Single quotes keep spaces and `$` literal in the command lines built below, so `/tmp/a b`
// becomes `'/tmp/a b'`. The path itself must hold no single quote.
std::string shell_quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lays `files` over the tree in `work`; what the map does not mention stays as it was, which lets
// commit() build on the commit before.
void place(const std::filesystem::path& work, const FixtureFiles& files) {
  for (const auto& [path, file] : files) {
    const auto target = work / path;
    std::filesystem::create_directories(target.parent_path());
    std::error_code ignored;
    // Writing through an old symbolic link would change the file it points to, and create_symlink
    // fails on a name that exists. Removing first also drops an executable bit left by an earlier
    // commit.
    std::filesystem::remove(target, ignored);
    if (file.kind == FixtureFile::Kind::link) {
      std::filesystem::create_symlink(file.bytes, target);
      continue;
    }
    write_file(target, file.bytes);
    if (file.kind == FixtureFile::Kind::executable) {
      // Git records the owner's execute bit as the file's mode, so this reaches a clone.
      std::filesystem::permissions(target, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    }
  }
}

// Put before each git command: the commit gets an identity even on a machine without one, and the
// machine's own git settings stay out. Such assignments hold for a single command, so both sides
// of an `&&` need the prefix.
const char* kGitIdentity =
    "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t "
    "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";

}  // namespace

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Each early return leaves port_ at 0, so ready() answers false instead of the constructor
// throwing.
GitPeer::GitPeer(GitPeerPlace place) : place_(std::move(place)) {
  std::random_device random;
  base_ = std::filesystem::temp_directory_path() / ("kovra-git-peer-" + std::to_string(random()));
  root_ = base_ / "repos";
  home_ = base_ / "home";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(home_);
  const auto cert = base_ / "cert.pem";
  const auto key = base_ / "key.pem";
  // Clients compare the host in the URL with this entry: an address needs the IP form, a played
  // host the DNS form, such as `DNS:github.com`.
  const std::string names = place_.host_name.empty() ? "IP:127.0.0.1" : "DNS:" + place_.host_name;
  const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=" + names + " -keyout " +
                                shell_quoted(key) + " -out " + shell_quoted(cert) + " >/dev/null 2>&1";
  if (!shell(make_cert)) return;
  // The certificate is self-signed, so it serves as its own CA file.
  write_file(home_ / ".gitconfig", "[http]\n\tsslCAInfo = " + cert.string() + "\n");

  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  const std::string script = std::string(KOVRA_SOURCE_DIR) + "/tests/peers/git_http_server.py";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    const std::string port = std::to_string(place_.port);
    const std::string log = (base_ / "requests.log").string();
    ::execlp("python3", "python3", script.c_str(), root_.c_str(), cert.c_str(), key.c_str(), place_.address.c_str(),
             port.c_str(), log.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The write end of the server's standard input stays open as long as the peer lives; the
  // destructor closes it.
  stdin_ = in[1];
  // The server prints its port once it listens; a loaded machine may take seconds, and a signal
  // meant for the test program must not cut the wait short.
  std::string line;
  char c = 0;
  pollfd poll_fd{out[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Counted again each round, so interrupted waits share the 30 seconds. Less than a millisecond
    // left rounds to 0 and ends the loop; a negative value would make poll wait without limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int polled = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t got = ::read(out[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the server closed its output, as when python3 could not be started.
    // The line `41873` and its newline give port_ 41873.
    if (got != 1 || c == '\n') break;
    line.push_back(c);
  }
  ::close(out[0]);
  port_ = line.empty() ? 0 : std::atoi(line.c_str());
}

GitPeer::~GitPeer() {
  if (stdin_ >= 0) ::close(stdin_);
  // waitpid returns once the server is gone, so it no longer uses the folder removed next.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(base_, ignored);
}

std::vector<std::string> GitPeer::authorizations() const {
  std::ifstream in(base_ / "requests.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string GitPeer::url(const std::string& name, const std::string& prefix) const {
  if (!place_.host_name.empty()) return "https://" + place_.host_name + "/" + prefix + name + ".git";
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + prefix + name + ".git";
}

// Drops the work tree along with the bare repository, so the history starts over with a single
// commit.
std::string GitPeer::publish(const std::string& name, const FixtureFiles& files) {
  std::error_code ignored;
  std::filesystem::remove_all(repository(name), ignored);
  const auto work = base_ / ("work-" + name);
  std::filesystem::remove_all(work, ignored);
  std::filesystem::create_directories(work);
  shell(std::string(kGitIdentity) + "git init -q -b main " + shell_quoted(work));
  return commit(name, files);
}

// Needs an earlier publish() of the same name, which made the work tree. The bare repository is
// cloned afresh each time rather than pushed to.
std::string GitPeer::commit(const std::string& name, const FixtureFiles& files) {
  const auto work = base_ / ("work-" + name);
  place(work, files);
  const auto head = base_ / ("head-" + name);
  // A name may hold a slash: `owner/repo` puts the id in `head-owner/repo`, whose folder must
  // exist before the shell redirects into it.
  std::filesystem::create_directories(head.parent_path());
  const std::string in_work = std::string(kGitIdentity) + "git -C " + shell_quoted(work) + " ";
  // With --allow-empty, files equal to the current tree still make a new commit.
  shell(in_work + "add -A && " + in_work + "commit -q --allow-empty -m fixture");
  std::error_code ignored;
  // git clone refuses a target folder that exists and is not empty.
  std::filesystem::remove_all(repository(name), ignored);
  shell(std::string(kGitIdentity) + "git clone -q --bare " + shell_quoted(work) + " " + shell_quoted(repository(name)));
  // shell() reports only success or failure, so the id comes back through a file.
  shell(in_work + "rev-parse HEAD > " + shell_quoted(head));
  auto id = read_all(head);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

}  // namespace kovra::testing
