#pragma once
// A loopback git server for tests: bare repositories served over git's smart HTTP protocol by
// `git http-backend` behind a small HTTPS server (tests/peers/git_http_server.py), with a test
// certificate that a home folder's .gitconfig tells git to trust. Repositories are made from file
// maps with the real git program.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kovra::testing {

// One file of a repository fixture: its bytes, or a symbolic link's target, or an executable.
struct FixtureFile {
  std::string bytes;
  enum class Kind { file, executable, link } kind = Kind::file;
};
using FixtureFiles = std::map<std::string, FixtureFile>;

// Runs a shell command line; true when it exited with status 0.
bool shell(const std::string& command);

// Where a peer listens and which name its certificate gives: by default 127.0.0.1 on a free
// port; or, to play a named host such as github.com on 443, a loopback address of its own.
struct GitPeerPlace {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string host_name;  // the certificate's DNS name, when the peer plays a named host
};

class GitPeer {
 public:
  GitPeer() : GitPeer(GitPeerPlace{}) {}
  explicit GitPeer(GitPeerPlace place);
  ~GitPeer();
  GitPeer(const GitPeer&) = delete;
  GitPeer& operator=(const GitPeer&) = delete;

  bool ready() const { return port_ > 0; }
  // The folder whose .gitconfig trusts the server's certificate: the runner's HOME.
  const std::filesystem::path& home() const { return home_; }
  // The https URL of repository `name` (with `prefix` such as "slow/" or "redirect/" before it).
  std::string url(const std::string& name, const std::string& prefix = "") const;
  // The certificate the peer serves, for a client's trust.
  std::filesystem::path certificate() const { return base_ / "cert.pem"; }
  const std::string& address() const { return place_.address; }
  // Each request's path and Authorization header ("-" without one), a line each.
  std::vector<std::string> authorizations() const;
  // The bare repository's folder.
  std::filesystem::path repository(const std::string& name) const { return root_ / (name + ".git"); }

  // Creates or replaces repository `name` with one commit holding `files`; answers the commit id.
  std::string publish(const std::string& name, const FixtureFiles& files);
  // Adds a commit to `name` with `files` written over the current tree; answers the commit id.
  std::string commit(const std::string& name, const FixtureFiles& files);

 private:
  GitPeerPlace place_;
  std::filesystem::path base_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  int pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace kovra::testing
