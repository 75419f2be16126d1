#pragma once
// The runtime's own log: JSON records appended to `logs/runtime.log` of the data directory,
// 5 MiB per file, three files kept (`runtime.log`, `.1`, `.2`). Off until `start`; never turned off.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::logging {

enum class Level { debug, info, warn, error };

inline constexpr std::size_t kFileCap = 5242880;
inline constexpr std::size_t kFileCount = 3;

// The level a `KOVRA_RUNTIME_LOG` value names: "debug", "warn", "error" exactly; anything else info.
// "off" is handled by `start`.
Level level_from_text(std::optional<std::string_view> value);
Level level_from_env();

// The size-capped file and its numbered predecessors. Files are created 0600, the folder 0700:
// the log holds request ids, methods and error texts of a person's work.
class RotatingWriter {
 public:
  static Result<std::unique_ptr<RotatingWriter>> open(const std::filesystem::path& folder, std::size_t cap,
                                                      std::size_t count);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends one whole record (newline included); rotates first when it would pass the cap.
  Result<void> write(std::string_view record);
  // Appends whole records as `write` would one by one, in as few writes as the rotations allow.
  Result<void> write_batch(const std::vector<std::string>& records);

 private:
  RotatingWriter(std::filesystem::path path, int fd, std::size_t written, std::size_t cap, std::size_t count);
  Result<void> rotate();
  Result<void> write_all(std::string_view bytes);

  // Held while the file is written or rotated.
  std::mutex lock_;
  std::filesystem::path path_;
  int fd_;
  std::size_t written_;
  std::size_t cap_;
  std::size_t count_;
};

// Opens the log under `data_dir`/logs unless KOVRA_RUNTIME_LOG is "off"; once per process. A log
// that cannot be opened leaves the process without one.
void start(const std::filesystem::path& data_dir);

// Whether an event of `level` would be written.
bool enabled(Level level);

// Queues one record {"timestamp","level","fields"} for the log's writer thread; nothing when the
// log is off or below its level.
void event(Level level, json::Object fields);
// Waits until the records of every thread are in the file; before the process ends.
void flush();

// The record's text: compact JSON and "\n". `timestamp` is RFC 3339 UTC with six fractional digits.
// The failure texts of the record (its `error` and `detail` members) are redacted.
std::string format_record(std::string_view timestamp, Level level, const json::Object& fields);
std::string timestamp_now();

}  // namespace kovra::runtime::logging
