// The job texts and the lines of the child that runs a Studio's SQL.

#include "kovra/studio_stores/store_job_lines.hpp"

#include <limits>
#include <utility>

namespace kovra::studio_stores {
namespace {

// Turns a store job into JSON text and back, and does the same for the progress and result lines
// of the child that runs it. job_text and read_job are a pair, as are the line writers and
// read_line, so a member name changed on one side must change on the other. Fields notes missing
// or mistyped members while a job is read, and the job readers ask ok() before they hand a job on.
// read_line folds one line at a time into a JobReadout, so the order of the lines decides what it
// ends up holding.
constexpr std::string_view kJobCode = "studio_store_job";

std::string path_text(const std::filesystem::path& path) { return path.string(); }

json::Object file_json(const MigrationFile& file) {
  return json::Object{{"version", file.version}, {"path", file.path}, {"name", file.name}, {"sha256", file.sha256}};
}

json::Object store_json(const StoreJob& store) {
  json::Array files;
  for (const auto& file : store.migrations) files.emplace_back(file_json(file));
  return json::Object{{"key", store.key}, {"file", path_text(store.file)}, {"migrations", std::move(files)}};
}

json::Object migration_json(const MigrationJob& job) {
  json::Array stores;
  for (const auto& store : job.stores) stores.emplace_back(store_json(store));
  json::Object out;
  out["job"] = "migrate";
  out["install_id"] = job.install_id;
  out["package"] = path_text(job.package_folder);
  out["data"] = path_text(job.data_folder);
  out["backups"] = path_text(job.backups_folder);
  out["limit_ms"] = job.time.limit.count();
  out["left_ms"] = job.time.left.count();
  // Left out when zero; read_migration takes a missing member as 0, so both forms read back the
  // same.
  if (job.time.test_steps > 0) out["test_steps"] = job.time.test_steps;
  out["stores"] = std::move(stores);
  return out;
}

json::Object query_json(const QueryJob& job) {
  return json::Object{{"job", "query"}, {"store", path_text(job.store)}, {"sql", job.sql}, {"limit", job.limit}};
}

// Reads the members a job holds, failing at the first one missing or of another type.
class Fields {
 public:
  explicit Fields(const json::Value& value) : object_(value.if_object()) {}

  // One failure sticks: later reads still run, and a failed one gives an empty string, 0 or an
  // empty array, so a caller can read everything and ask once at the end.
  bool ok() const { return object_ != nullptr && !failed_; }

  std::string text(std::string_view name) {
    const auto* value = find(name);
    if (value == nullptr || !value->is_string()) return fail();
    return std::string(value->get_string());
  }
  std::uint64_t number(std::string_view name) {
    const auto got = json::non_negative(find(name));
    if (!got) failed_ = true;
    return got.value_or(0);
  }
  // For an optional member: a missing or mistyped one gives 0 and leaves ok() as it was.
  std::uint64_t number_or_zero(std::string_view name) const { return json::non_negative(find(name)).value_or(0); }
  const json::Array& array(std::string_view name) {
    static const json::Array empty;
    const auto* value = find(name);
    if (value == nullptr || !value->is_array()) {
      failed_ = true;
      return empty;
    }
    return value->get_array();
  }

 private:
  const json::Value* find(std::string_view name) const {
    return object_ != nullptr ? object_->if_contains(name) : nullptr;
  }
  std::string fail() {
    failed_ = true;
    return {};
  }

  // Points into the value given to the constructor, which has to outlive this object; null when
  // that value is not an object, and then find answers null for each name.
  const json::Object* object_;
  bool failed_ = false;
};

std::chrono::milliseconds millis(std::uint64_t value) {
  // The cast below is to a signed 64-bit count, so a larger value is held at the maximum:
  // 9223372036854775808 becomes 9223372036854775807 and not a negative time.
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(value, kMost)));
}

std::optional<StoreJob> read_store(const json::Value& value) {
  Fields fields(value);
  StoreJob store{fields.text("key"), fields.text("file"), {}};
  for (const auto& element : fields.array("migrations")) {
    Fields file(element);
    const auto version = file.number("version");
    MigrationFile read{static_cast<std::uint32_t>(version), file.text("path"), file.text("name"), file.text("sha256")};
    // Checked on the uncut number: 4294967297 would already be 1 after the cast above, a
    // valid-looking version.
    if (!file.ok() || version > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    store.migrations.push_back(std::move(read));
  }
  if (!fields.ok()) return std::nullopt;
  return store;
}

Result<StoreSqlJob> read_migration(Fields& fields) {
  MigrationJob job;
  job.install_id = fields.text("install_id");
  job.package_folder = fields.text("package");
  job.data_folder = fields.text("data");
  job.backups_folder = fields.text("backups");
  job.time = MigrationTime{millis(fields.number("limit_ms")), millis(fields.number("left_ms"))};
  job.time.test_steps = fields.number_or_zero("test_steps");
  for (const auto& element : fields.array("stores")) {
    auto store = read_store(element);
    // Each store is read through its own Fields, so its failure does not show in the outer one and
    // has to be turned into an error here.
    if (!store) return Error::coded(kJobCode, "store job: a store is not readable");
    job.stores.push_back(std::move(*store));
  }
  if (!fields.ok()) return Error::coded(kJobCode, "store job: a member is missing");
  return StoreSqlJob(std::move(job));
}

Result<StoreSqlJob> read_query(Fields& fields) {
  QueryJob job{fields.text("store"), fields.text("sql"), fields.number("limit")};
  if (!fields.ok()) return Error::coded(kJobCode, "store job: a member is missing");
  return StoreSqlJob(std::move(job));
}

// The failure a line tells: its code, sentence and params; none when the line holds no code and
// sentence.
std::optional<Result<json::Object>> failure_of(const json::Value& value) {
  Fields fields(value);
  const std::string code = fields.text("code");
  const std::string message = fields.text("message");
  if (!fields.ok()) return std::nullopt;
  // Params are optional: a missing member, or one that is not an object, still gives the failure
  // with its code and sentence.
  const auto* params = json::member(value, "params");
  const auto told = Error::Code::read(code);
  if (params != nullptr && params->is_object()) return Error::coded(told, message, params->get_object());
  return Error::coded(told, message);
}

}  // namespace

std::string job_text(const StoreSqlJob& job) {
  if (const auto* migration = std::get_if<MigrationJob>(&job)) return json::to_string(migration_json(*migration));
  return json::to_string(query_json(std::get<QueryJob>(job)));
}

Result<StoreSqlJob> read_job(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return Error::coded(kJobCode, "store job: " + parsed.error().message);
  Fields fields(*parsed);
  // Text that parses but is no object, or has no string under this name, gives an empty kind and
  // ends as an unknown job.
  const std::string kind = fields.text("job");
  if (kind == "migrate") return read_migration(fields);
  if (kind == "query") return read_query(fields);
  return Error::coded(kJobCode, "store job: unknown job");
}

std::string running_line(std::string_view store, std::string_view migration) {
  return json::to_string(json::Object{{"store", store}, {"running", migration}});
}

std::string migrated_line(std::string_view store, std::uint32_t level) {
  return json::to_string(json::Object{{"store", store}, {"migrated", level}});
}

std::string done_line() { return json::to_string(json::Object{{"done", true}}); }

std::string answer_line(const json::Object& answer, bool last) {
  json::Object line{{"answer", answer}};
  if (last) line["last"] = true;
  return json::to_string(line);
}

std::string failed_line(const Error& failure, bool last) {
  json::Object error{{"code", failure.code}, {"message", failure.message}};
  if (failure.params) error["params"] = *failure.params;
  json::Object line{{"failed", std::move(error)}};
  if (last) line["last"] = true;
  return json::to_string(line);
}

// A line that is not a JSON object is dropped without a trace in the readout. For the rest the
// first matching member decides, and a later outcome replaces the one before.
void read_line(std::string_view text, JobReadout& readout) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& line = *parsed;
  if (const auto* migration = json::member(line, "running"); migration != nullptr && migration->is_string()) {
    Fields fields(line);
    std::string store = fields.text("store");
    // Holds the latest migration started. The next migrated line clears it, so if the lines stop
    // in between, it still names the one under way.
    if (fields.ok()) readout.running.emplace(std::move(store), std::string(migration->get_string()));
  } else if (const auto* level = json::member(line, "migrated")) {
    Fields fields(line);
    std::string store = fields.text("store");
    const auto value = json::non_negative(level);
    if (!fields.ok() || !value || *value > std::numeric_limits<std::uint32_t>::max()) return;
    readout.report.levels.emplace_back(std::move(store), static_cast<std::uint32_t>(*value));
    readout.running.reset();
  } else if (json::member(line, "done") != nullptr) {
    // A job without an answer to give ends as success with an empty object; the value of done is
    // not looked at.
    readout.outcome.emplace(json::Object{});
  } else if (auto* answer = parsed->get_object().if_contains("answer"); answer != nullptr && answer->is_object()) {
    readout.outcome.emplace(std::move(answer->get_object()));
    readout.last = json::member(line, "last") != nullptr;
  } else if (const auto* failed = json::member(line, "failed")) {
    // A failure without a readable code and message leaves the earlier outcome as it was, though
    // last is still updated.
    if (auto failure = failure_of(*failed)) readout.outcome = std::move(*failure);
    readout.last = json::member(line, "last") != nullptr;
  }
}

}  // namespace kovra::studio_stores
