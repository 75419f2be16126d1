// The attachments of a submission, read from the permissions it arrived with. The message keeps
// only what names a real place: a malformed list never fails the submission, it just attaches
// nothing.

#include <string>
#include <vector>

#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/submissions.hpp"

namespace kovra::runtime::store::submissions {
namespace {

constexpr std::size_t kMaxAttachments = 20;

const json::String* text_member(const json::Object& object, std::string_view name) {
  const auto* member = object.if_contains(name);
  return member != nullptr ? member->if_string() : nullptr;
}

// One element as an attachment; none when it is not an object of three text members.
std::optional<Attachment> read_one(const json::Value& element) {
  const auto* object = element.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* path = text_member(*object, "path");
  const auto* name = text_member(*object, "name");
  const auto* kind = text_member(*object, "kind");
  if (path == nullptr || name == nullptr || kind == nullptr) return std::nullopt;
  return Attachment{std::string(*path), std::string(*name), std::string(*kind)};
}

// A NUL would cut the path short wherever the system reads it, naming another file.
bool names_a_place(const Attachment& a) {
  if (a.path.empty() || a.path.front() != '/' || a.path.find('\0') != std::string::npos) return false;
  if (a.name.empty()) return false;
  return a.kind == "file" || a.kind == "directory";
}

}  // namespace

std::vector<Attachment> attachments(const json::Value& permissions) {
  const auto* object = permissions.if_object();
  const auto* member = object != nullptr ? object->if_contains("attachments") : nullptr;
  const auto* list = member != nullptr ? member->if_array() : nullptr;
  if (list == nullptr) return {};
  std::vector<Attachment> read;
  for (const auto& element : *list) {
    auto one = read_one(element);
    if (!one) return {};
    read.push_back(std::move(*one));
  }
  std::vector<Attachment> kept;
  for (auto& a : read) {
    if (kept.size() == kMaxAttachments) break;
    if (names_a_place(a)) kept.push_back(std::move(a));
  }
  return kept;
}

}  // namespace kovra::runtime::store::submissions
