// Starting and stopping the shared headless Chromium of the browser tests.

#include "e2e/chromium_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

// Runs one headless Chromium for the whole test program and connects its extension to whichever
// runtime the current test started. The first shared() call builds the peer, whose start() writes
// a launcher script and a native messaging manifest into a temporary profile and then spawns the
// browser. Later calls only rewrite the descriptor file that the script reads each time it is
// launched, so the browser outlives individual runtimes. The peer lives in slot() until the test
// environment's teardown resets it, which kills the browser's process group.
extern char** environ;

namespace kovra::e2e {
namespace {

// Debian's launcher: it sets the flags under which this build loads unpacked extensions.
constexpr const char* kChromium = "/usr/bin/chromium";

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Stops the browser once every test of the program has run.
class StopBrowser final : public ::testing::Environment {
 public:
  void TearDown() override;
};

std::unique_ptr<ChromiumPeer>& slot() {
  static std::unique_ptr<ChromiumPeer> peer;
  return peer;
}

void StopBrowser::TearDown() { slot().reset(); }

// Registered during static initialization, so it is in place before the tests run; GoogleTest
// takes ownership of the object.
[[maybe_unused]] const auto* kStopper = ::testing::AddGlobalTestEnvironment(new StopBrowser);

}  // namespace

bool ChromiumPeer::installed() { return ::access(kChromium, X_OK) == 0; }

ChromiumPeer* ChromiumPeer::shared(const std::filesystem::path& descriptor) {
  static bool tried = false;
  if (slot()) slot()->point_at(descriptor);
  // Set before the attempt, so a failed start is not repeated: later calls return null at once. On
  // the first call the slot is still empty, and start() writes the descriptor itself.
  if (!tried) {
    tried = true;
    std::unique_ptr<ChromiumPeer> peer(new ChromiumPeer());
    if (peer->start(descriptor)) slot() = std::move(peer);
  }
  return slot().get();
}

ChromiumPeer::ChromiumPeer()
    : pages_(std::make_unique<kovra::testing::PageServer>(std::map<std::string, std::string>{
          {"/form.html", std::string(kFormPage)}, {"/submitted", std::string(kSubmittedPage)}})) {}

ChromiumPeer::~ChromiumPeer() {
  // Without a child the negated id would be wrong: -1 would turn into process 1, and 0 would
  // address the test program's own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  // Reaps the browser before the members, its page server and directory among them, are destroyed.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::filesystem::path ChromiumPeer::log() const { return dir_.path() / "native-host.log"; }

void ChromiumPeer::point_at(const std::filesystem::path& descriptor) {
  write_text(dir_.path() / "descriptor", descriptor.string());
}

bool ChromiumPeer::start(const std::filesystem::path& descriptor) {
  const auto profile = dir_.path() / "profile";
  // Creates the profile as well; write_text opens files but makes no directories.
  std::filesystem::create_directories(profile / "NativeMessagingHosts");
  const auto launcher = dir_.path() / "native-host.sh";
  // The browser passes the extension's origin as the one argument; the registration adds the rest.
  write_text(launcher, "#!/bin/sh\nexec '" + std::string(KOVRA_NATIVE_HOST_PROGRAM) + "' --descriptor \"$(cat '" +
                           (dir_.path() / "descriptor").string() + "')\" \"$1\" 2>>'" + log().string() + "'\n");
  ::chmod(launcher.c_str(), 0755);
  point_at(descriptor);
  write_text(profile / "NativeMessagingHosts" / "com.kovra.native_host.json",
             "{\"name\":\"com.kovra.native_host\",\"description\":\"Kovra\",\"path\":\"" + launcher.string() +
                 "\",\"type\":\"stdio\",\"allowed_origins\":[\"" + std::string(kExtensionOrigin) + "\"]}");

  const std::string extension = KOVRA_BROWSER_EXTENSION;
  std::vector<std::string> args = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-crash-reporter",
                                   "--disable-breakpad",
                                   "--user-data-dir=" + profile.string(),
                                   "--load-extension=" + extension,
                                   "--disable-extensions-except=" + extension,
                                   pages_->url("/form.html")};
  // These pointers refer into the strings of args, which must stay unchanged until the spawn; the
  // list has to end with a null.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto browser_log = dir_.path() / "chromium.log";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, browser_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that its helper processes go with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's own pid its group id, which the destructor relies on when it signals
  // -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int failed = ::posix_spawn(&pid_, kChromium, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) pid_ = -1;
  // True means only that the process was spawned; the page and the extension may not be ready yet.
  return pid_ > 0;
}

}  // namespace kovra::e2e
