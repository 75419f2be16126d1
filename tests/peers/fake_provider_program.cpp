// kovra-fake-provider: the loopback fake provider of the tests as a program of its own, for a
// person trying the runtime on a machine without a model provider (README.md, "Try it"). It
// listens on 127.0.0.1 and answers every model request at once with one short answer streamed as
// server-sent events of the Responses wire (a conversation's title request gets it too). It prints
// its base URL on stdout, a line for each request on stderr, and runs until it is interrupted.
// Never installed.
//
//   kovra-fake-provider [--port N]     (8790 by default; 0 takes any free port)

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_provider.hpp"

namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::uint16_t kDefaultPort = 8790;
constexpr std::string_view kAnswer[] = {"Hello", " from the fake provider."};

// The frames of one answer: created, each piece of the text as a delta, completed with the whole.
std::vector<std::string> frames(const std::string& id, const std::vector<std::string_view>& pieces) {
  std::vector<std::string> out = {R"({"type":"response.created","response":{"id":")" + id +
                                  R"(","status":"in_progress","output":[]}})"};
  std::string whole;
  for (const auto piece : pieces) {
    whole += piece;
    out.push_back(R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,)"
                  R"("delta":")" + std::string(piece) + R"("})");
  }
  out.push_back(R"({"type":"response.completed","response":{"id":")" + id +
                R"(","status":"completed","output":[{"type":"message","id":"msg_1","role":"assistant",)"
                R"("content":[{"type":"output_text","text":")" + whole +
                R"(","annotations":[]}]}],"usage":{"input_tokens":12,"output_tokens":6}}})");
  return out;
}

FakeReply answer(const RecordedRequest& request) {
  static int count = 0;
  const std::string id = "resp_" + std::to_string(++count);
  std::fprintf(stderr, "kovra-fake-provider: %s %s answered\n", request.method.c_str(), request.target.c_str());
  return FakeReply::events(frames(id, {std::begin(kAnswer), std::end(kAnswer)}));
}

int usage() {
  std::fputs("usage: kovra-fake-provider [--port N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = kDefaultPort;
  if (argc == 3 && std::string_view(argv[1]) == "--port") {
    char* end = nullptr;
    port = std::strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || port > 65535) return usage();
  } else if (argc != 1) {
    return usage();
  }
  // The signals that end it are taken by this thread alone, blocked before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    FakeProvider provider(static_cast<std::uint16_t>(port));
    provider.forget_bodies();
    provider.otherwise(answer);
    std::printf("%s\n", provider.base_url().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "kovra-fake-provider: answering on %s until interrupted (Ctrl-C)\n",
                 provider.base_url().c_str());
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
