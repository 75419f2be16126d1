// The rotating JSON log of the runtime.

#include "kovra/runtime/logging/runtime_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "kovra/base/fd.hpp"
#include "kovra/runtime/logging/redact.hpp"

namespace kovra::runtime::logging {
namespace {

// The members that carry a failure's free text. Such a text may quote whatever the failing step
// was given (a header, a command line, a body), so it is scrubbed where every record passes.
constexpr std::array<std::string_view, 2> kFreeTextFields = {"error", "detail"};

// Members whose value is a credential wherever they stand (the relay link's bearer token, device
// key, session ticket and request signature); the text scrubber cannot see them as JSON values, so
// they are dropped from the record at any depth.
constexpr std::array<std::string_view, 4> kSecretMembers = {"token", "private_key", "ticket", "signature"};

bool is_secret_member(std::string_view name) {
  for (const std::string_view secret : kSecretMembers) {
    if (name == secret) return true;
  }
  return false;
}

bool holds_secret_member(const json::Value& value);

bool holds_secret_member(const json::Object& object) {
  for (const auto& member : object) {
    if (is_secret_member(member.key()) || holds_secret_member(member.value())) return true;
  }
  return false;
}

bool holds_secret_member(const json::Value& value) {
  if (const auto* object = value.if_object()) return holds_secret_member(*object);
  if (const auto* array = value.if_array()) {
    for (const auto& item : *array) {
      if (holds_secret_member(item)) return true;
    }
  }
  return false;
}

json::Value without_secret_members(const json::Value& value);

json::Object without_secret_members(const json::Object& object) {
  json::Object kept;
  for (const auto& member : object) {
    if (!is_secret_member(member.key())) kept[member.key()] = without_secret_members(member.value());
  }
  return kept;
}

json::Value without_secret_members(const json::Value& value) {
  if (const auto* object = value.if_object()) return without_secret_members(*object);
  if (const auto* array = value.if_array()) {
    json::Array kept;
    for (const auto& item : *array) kept.push_back(without_secret_members(item));
    return kept;
  }
  return value;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

int open_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// A record as its caller left it; the log's thread formats it.
struct Pending {
  std::chrono::system_clock::time_point time;
  Level level;
  json::Object fields;
};

std::string timestamp_text(std::chrono::system_clock::time_point time);

// Records go to the file on a thread of their own, so a request never waits for the log's
// write. The thread gathers what queues up for a short while after the first record and writes
// it in one go: under load one wake and one write carry hundreds of records, and an idle log
// costs nothing.
struct Sink {
  static constexpr std::size_t kBatch = 512;
  static constexpr std::chrono::milliseconds kGather{10};

  std::unique_ptr<RotatingWriter> writer;
  Level level = Level::info;
  std::mutex lock;
  std::condition_variable queued_cv;
  std::condition_variable drained_cv;
  std::vector<Pending> queued;
  bool writing = false;
  bool flushing = false;

  void push(Pending record) {
    std::lock_guard guard(lock);
    queued.push_back(std::move(record));
    if (queued.size() == 1 || queued.size() == kBatch) queued_cv.notify_one();
  }

  [[noreturn]] void run() {
    std::unique_lock guard(lock);
    for (;;) {
      queued_cv.wait(guard, [&] { return !queued.empty(); });
      queued_cv.wait_for(guard, kGather, [&] { return queued.size() >= kBatch || flushing; });
      std::vector<Pending> taken;
      taken.swap(queued);
      writing = true;
      guard.unlock();
      std::vector<std::string> batch;
      batch.reserve(taken.size());
      for (const auto& record : taken) {
        batch.push_back(format_record(timestamp_text(record.time), record.level, record.fields));
      }
      auto written = writer->write_batch(batch);
      if (!written) std::fprintf(stderr, "runtime log: %s\n", written.error().message.c_str());
      guard.lock();
      writing = false;
      if (queued.empty()) drained_cv.notify_all();
    }
  }

  // Bounded: a panic on the log's own thread must not hang the exit.
  void flush() {
    std::unique_lock guard(lock);
    flushing = true;
    queued_cv.notify_one();
    drained_cv.wait_for(guard, std::chrono::seconds(2), [&] { return !writing && queued.empty(); });
    flushing = false;
  }
};

std::once_flag g_started;
std::atomic<Sink*> g_sink{nullptr};
std::terminate_handler g_previous_terminate = nullptr;

std::string thread_name() {
  if (::gettid() == ::getpid()) return "main";
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unnamed";
  return name;
}

// What stands for a panic here: an exception that nobody caught, or another call of terminate.
// The record is written first; the previous handler then ends the process as usual.
[[noreturn]] void on_terminate() {
  event(Level::error, json::Object{{"event", "panic"}, {"location", "unknown"}, {"thread", thread_name()}});
  flush();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

Level level_from_text(std::optional<std::string_view> value) {
  if (!value) return Level::info;
  if (*value == "debug") return Level::debug;
  if (*value == "warn") return Level::warn;
  if (*value == "error") return Level::error;
  return Level::info;
}

Level level_from_env() {
  const char* value = std::getenv("KOVRA_RUNTIME_LOG");
  return value ? level_from_text(std::string_view(value)) : Level::info;
}

RotatingWriter::RotatingWriter(std::filesystem::path path, int fd, std::size_t written, std::size_t cap,
                               std::size_t count)
    : path_(std::move(path)), fd_(fd), written_(written), cap_(cap), count_(count < 1 ? 1 : count) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<RotatingWriter>> RotatingWriter::open(const std::filesystem::path& folder, std::size_t cap,
                                                             std::size_t count) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error::coded("io", ec.message());
  ::chmod(folder.c_str(), 0700);
  auto path = folder / "runtime.log";
  int fd = open_append(path);
  if (fd < 0) return Error::coded("io", fd::error_text("open log", errno));
  struct stat info {};
  std::size_t size = ::fstat(fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  return std::unique_ptr<RotatingWriter>(new RotatingWriter(path, fd, size, cap, count));
}

Result<void> RotatingWriter::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  auto numbered = [&](std::size_t i) { return std::filesystem::path(path_.string() + "." + std::to_string(i)); };
  std::error_code ignored;
  for (std::size_t i = count_ - 1; i >= 2; --i) std::filesystem::rename(numbered(i - 1), numbered(i), ignored);
  std::error_code ec;
  if (count_ >= 2) {
    std::filesystem::rename(path_, numbered(1), ec);
  } else {
    std::filesystem::remove(path_, ec);
  }
  if (ec) return Error::coded("io", ec.message());
  fd_ = open_append(path_);
  if (fd_ < 0) return Error::coded("io", fd::error_text("reopen log", errno));
  written_ = 0;
  return {};
}

Result<void> RotatingWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::coded("io", fd::error_text("write log", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::size_t>(n);
  }
  return {};
}

// Records are joined into one write between rotations; each record still decides the rotation
// as if it were written alone.
Result<void> RotatingWriter::write_batch(const std::vector<std::string>& records) {
  std::lock_guard guard(lock_);
  Result<void> outcome;
  std::string chunk;
  for (const auto& record : records) {
    std::size_t written = written_ + chunk.size();
    bool due = written > 0 && cap_ < written + record.size();
    if (due) {
      if (!chunk.empty()) {
        auto flushed = write_all(chunk);
        chunk.clear();
        if (!flushed) outcome = std::move(flushed);
      }
      if (auto rotated = rotate(); !rotated) {
        outcome = std::move(rotated);
        continue;
      }
    }
    if (fd_ < 0) {
      outcome = Error::coded("io", "log closed");
      continue;
    }
    chunk += record;
  }
  if (!chunk.empty()) {
    if (auto flushed = write_all(chunk); !flushed) outcome = std::move(flushed);
  }
  return outcome;
}

Result<void> RotatingWriter::write(std::string_view record) {
  return write_batch(std::vector<std::string>{std::string(record)});
}

void start(const std::filesystem::path& data_dir) {
  const char* setting = std::getenv("KOVRA_RUNTIME_LOG");
  if (setting != nullptr && std::string_view(setting) == "off") return;
  std::call_once(g_started, [&] {
    auto writer = RotatingWriter::open(data_dir / "logs", kFileCap, kFileCount);
    if (!writer) return;
    // Lives for the rest of the process: records may come from any thread until the end.
    auto* sink = new Sink;
    sink->writer = std::move(*writer);
    sink->level = level_from_env();
    std::thread thread([sink] { sink->run(); });
    ::pthread_setname_np(thread.native_handle(), "kovra-log");
    thread.detach();
    g_sink.store(sink, std::memory_order_release);
    g_previous_terminate = std::set_terminate(on_terminate);
  });
}

bool enabled(Level level) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && static_cast<int>(level) >= static_cast<int>(sink->level);
}

void event(Level level, json::Object fields) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || static_cast<int>(level) < static_cast<int>(sink->level)) return;
  sink->push(Pending{std::chrono::system_clock::now(), level, std::move(fields)});
}

void flush() {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink->flush();
}

std::string format_record(std::string_view timestamp, Level level, const json::Object& fields) {
  // The timestamp and level texts need no escaping.
  std::string text = R"({"timestamp":")";
  text.append(timestamp).append(R"(","level":")").append(level_text(level)).append(R"(","fields":)");
  std::optional<json::Object> scrubbed;
  if (holds_secret_member(fields)) scrubbed = without_secret_members(fields);
  for (const std::string_view name : kFreeTextFields) {
    const auto* member = fields.if_contains(name);
    if (member == nullptr || !member->is_string()) continue;
    if (!scrubbed) scrubbed = fields;
    (*scrubbed)[name] = redact(member->get_string());
  }
  text.append(json::to_string(scrubbed ? *scrubbed : fields)).append("}\n");
  return text;
}

std::string timestamp_now() { return timestamp_text(std::chrono::system_clock::now()); }

namespace {

std::string timestamp_text(std::chrono::system_clock::time_point when) {
  auto now = std::chrono::floor<std::chrono::microseconds>(when);
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss time{now - day};
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
  return out;
}

}  // namespace

}  // namespace kovra::runtime::logging
