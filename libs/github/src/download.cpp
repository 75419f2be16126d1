// Downloads into a file, chunk by chunk under a byte limit: no body is ever held whole.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "kovra/base/fd.hpp"
#include "kovra/github/client.hpp"
#include "kovra/github/failures.hpp"

namespace kovra::github::client {
namespace {

// Bytes gathered before one write on the blocking pool.
constexpr std::size_t kWriteBatch = std::size_t{1} << 20;

// The body's exact length when the answer announces it (and no coding changes it on the way).
std::optional<std::uint64_t> announced_length(const http::Response& response) {
  if (response.header("content-encoding")) return std::nullopt;
  const auto length = response.header("content-length");
  if (!length) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = length->data() + length->size();
  const auto read = std::from_chars(length->data(), end, value);
  if (read.ec != std::errc() || read.ptr != end) return std::nullopt;
  return value;
}

async::Task<Result<Fd>> create_file(async::Executor blocking, std::filesystem::path destination) {
  // g++ 12: a coroutine's awaited tasks are built as named locals first.
  auto creating = async::run_blocking(std::move(blocking), [destination]() -> Result<Fd> {
    const int opened = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (opened < 0) return fd::os_error(errno);
    return Fd(opened);
  });
  co_return co_await std::move(creating);
}

async::Task<Result<void>> write_batch(async::Executor blocking, int file, std::string bytes) {
  auto writing = async::run_blocking(std::move(blocking),
                                     [file, &bytes]() -> Result<void> { return fd::write_all(file, bytes); });
  co_return co_await std::move(writing);
}

}  // namespace

async::Task<Result<void>> download(std::shared_ptr<const Client> client, std::string url, Token token,
                                   std::filesystem::path destination, std::uint64_t limit, std::string accept,
                                   async::Executor blocking) {
  const bool with_token = token != nullptr;
  auto sending = send(client, std::move(url), std::move(token), std::move(accept));
  auto answer = co_await std::move(sending);
  if (!answer) co_return answer.error();
  if (answer->status() < 200 || answer->status() > 299) {
    auto failure = status_failure(*answer, with_token);
    answer->close();
    co_return failure;
  }
  if (const auto length = announced_length(*answer); length && *length > limit) {
    answer->close();
    co_return Error::coded(kTooLarge);
  }
  auto creating = create_file(blocking, destination);
  auto file = co_await std::move(creating);
  if (!file) co_return file.error();

  std::uint64_t total = 0;
  std::string pending;
  for (;;) {
    auto reading = answer->next({});
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return unreachable(chunk.error());
    if (*chunk) {
      total += (*chunk)->size();
      if (total > limit) {
        answer->close();
        if (!pending.empty()) {
          auto writing = write_batch(blocking, file->get(), std::move(pending));
          (void)co_await std::move(writing);
        }
        co_return Error::coded(kTooLarge);
      }
      pending += **chunk;
      if (pending.size() < kWriteBatch) continue;
    }
    if (!pending.empty()) {
      auto writing = write_batch(blocking, file->get(), std::move(pending));
      KOVRA_CO_TRY_VOID(co_await std::move(writing));
      pending.clear();
    }
    if (!*chunk) break;
  }
  // Writes went straight to the file; its close reports what the file system kept back.
  const int raw = file->release();
  auto flushing = async::run_blocking(blocking, [raw]() -> Result<void> {
    if (::close(raw) != 0) return fd::os_error(errno);
    return ok();
  });
  co_return co_await std::move(flushing);
}

}  // namespace kovra::github::client
