// The `--validate-studio` mode.

#include "kovra/runtime/program/validate_mode.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "kovra/base/async/runtime.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/drafts/validate_studio.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"

namespace kovra::runtime::program {
namespace {

namespace fs = std::filesystem;

constexpr const char* kValidateUsage =
    "Cách dùng: kovra-agent-runtime --validate-studio <thư mục Studio hoặc file .qxstudio>\n";
// The dash of the separators is U+2014.
constexpr std::string_view kSkipped = ": chưa kiểm \u2014 ";
constexpr std::string_view kPassed = ": đạt";
constexpr std::string_view kProblem = ": LỖI \u2014 ";
constexpr std::string_view kWarning = ": lưu ý \u2014 ";

// The view points into `value`, so it must not outlive the report. A null pointer or a value that
// is not a string gives an empty view.
std::string_view text_or_empty(const json::Value* value) {
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

void add_line(std::string& out, std::string_view label, std::string_view separator, std::string_view text) {
  // The line break goes before each line but the first, so the text never ends in one; the caller
  // adds the last when it prints.
  if (!out.empty()) out += '\n';
  out.append(label).append(separator).append(text);
}

void add_entries(std::string& out, std::string_view label, std::string_view separator, const json::Value* list) {
  // A missing list, or a member that is not an array, adds no lines. An entry that is not a string
  // still adds its line, with nothing after the separator.
  if (!list || !list->is_array()) return;
  for (const auto& entry : list->get_array()) add_line(out, label, separator, text_or_empty(&entry));
}

// A group gives at most one status line, then a line for each problem and each warning. With the
// group "A", `passed` false and the problems ["x", "y"] there is no status line, only two problem
// lines, each beginning with "A".
void add_group(std::string& out, const json::Object& group) {
  const std::string_view label = text_or_empty(group.if_contains("group"));
  const auto* skipped = group.if_contains("skipped");
  const auto* passed = group.if_contains("passed");
  // A skip text wins over `passed`, so a group holding both is shown as skipped.
  if (skipped && skipped->is_string()) {
    add_line(out, label, kSkipped, skipped->get_string());
  } else if (passed && passed->is_bool() && passed->get_bool()) {
    add_line(out, label, kPassed, {});
  }
  add_entries(out, label, kProblem, group.if_contains("problems"));
  add_entries(out, label, kWarning, group.if_contains("warnings"));
}

// The system's temporary folder: TMPDIR when set, else /tmp. Unlike `temp_directory_path` it
// need not exist yet: the scratch folder is made with its parents.
fs::path temporary_folder() {
  const char* set = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; taken as a path it would make the scratch folder relative to
  // the working directory.
  return set != nullptr && *set != '\0' ? fs::path(set) : fs::path("/tmp");
}

// `kovra-studio-validate-<uuid>` in the system's temporary folder, made with its parents.
Result<fs::path> make_scratch_folder() {
  std::error_code ec;
  const fs::path temp = temporary_folder();
  KOVRA_TRY(const std::string id, uuid::try_v4());
  fs::path scratch = temp / ("kovra-studio-validate-" + id);
  fs::create_directories(scratch, ec);
  if (ec) return Error::coded("io", fd::error_text(scratch.string(), ec));
  return scratch;
}

// Blocks the calling thread until the validation is done, on a runtime that lives only for this
// call. The scratch folder serves both as temporary folder and as studio root, so the caller can
// clear both by removing one folder.
json::Object run_validation(const fs::path& operand, const fs::path& scratch) {
  async::Runtime runtime;
  drafts::ValidateInputs inputs{.path = operand,
                                .temporary_folder = scratch,
                                .existing_data = std::nullopt,
                                .native_allowed = true,  // a developer started it: as developer mode
                                .trusted_digest = std::nullopt,
                                .studio_root = scratch,
                                .fetcher = nullptr};
  auto report = runtime.block_on(drafts::validate(std::move(inputs)));
  runtime.stop();
  return report.to_json();
}

}  // namespace

std::string validation_text(const json::Value& report) {
  std::string out;
  const auto* object = report.if_object();
  const auto* groups = object ? object->if_contains("groups") : nullptr;
  // A report that is no object, or has no array of groups, gives an empty text rather than an
  // error.
  if (!groups || !groups->is_array()) return out;
  for (const auto& group : groups->get_array()) {
    if (const auto* fields = group.if_object()) add_group(out, *fields);
  }
  return out;
}

// Exit codes: 2 for a missing operand, 1 when the validation could not run or did not pass, 0 when
// it passed. The readable text goes to stderr and the JSON report to stdout, so a program can read
// the report alone.
int validate_studio_main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(kValidateUsage, stderr);
    return 2;
  }
  auto scratch = make_scratch_folder();
  if (!scratch) {
    std::fprintf(stderr, "Error: %s\n", scratch.error().message.c_str());
    return 1;
  }
  json::Object report;
  try {
    report = run_validation(argv[2], *scratch);
  } catch (const std::exception& e) {
    std::error_code ec;
    // The overload with an error code is used so that a failing removal throws nothing here and
    // the first error is still the one printed.
    fs::remove_all(*scratch, ec);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  std::error_code ec;
  fs::remove_all(*scratch, ec);  // a folder that will not go is left, as the mode promises no more
  const std::string text = validation_text(report);
  std::fprintf(stderr, "%s\n", text.c_str());
  // Read before the report is moved into the writer below, as is the text above.
  const bool passed = report.at("passed").as_bool();
  rpc::write_line(std::move(report));
  return passed ? 0 : 1;
}

}  // namespace kovra::runtime::program
