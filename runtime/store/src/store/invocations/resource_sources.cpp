// Resource sources and content types. The grant's checks run on the canonical path, and the file
// is then opened below the covering folder with RESOLVE_BENEATH, so a symbolic link swapped in
// after the checks cannot lead the open out of that folder.

#include "kovra/runtime/store/resource_sources.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "kovra/base/ascii.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/utf8_check.hpp"

namespace kovra::runtime::store::resources {
namespace {

namespace fs = std::filesystem;

// Closes a descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by the second time the number may belong to
  // another open file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A missing member and one that is not a string look the same to the caller. An empty string
// counts as present.
std::optional<std::string> text_member(const json::Object& grant, std::string_view name) {
  const auto* member = grant.if_contains(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

// Whether `path` lies at or below `root`, compared component by component.
bool starts_with(const fs::path& path, const fs::path& root) {
  // Comparing whole components keeps "/work" from covering "/workshop/a.txt", which a plain text
  // prefix would allow. The disk is not consulted, so a root stored by way of a symbolic link does
  // not match a canonical path.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the stored root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The folder to open first and the path to resolve beneath it; the kernel holds the second open to
// that folder.
struct Opening {
  fs::path root;
  fs::path below;
};

// The first grant that covers the file wins: full access, then the workspace, then the attachments
// in their stored order. With workspace "/w", the file "/w/a/b.txt" gives root "/w" and below
// "a/b.txt".
Result<Opening> covering_root(const SourceGrant& grant, const fs::path& canonical) {
  if (grant.full_access) return Opening{canonical.parent_path(), canonical.filename()};
  if (grant.workspace && starts_with(canonical, *grant.workspace)) {
    return Opening{*grant.workspace, canonical.lexically_relative(*grant.workspace)};
  }
  for (const auto& attachment : grant.attachments) {
    const fs::path attached(attachment.path);
    if (attachment.kind == "file") {
      // Covering each other means being the same path, so an attached file grants itself and
      // nothing below or beside it. Any kind other than "file" is taken as a folder.
      if (starts_with(canonical, attached) && starts_with(attached, canonical)) {
        return Opening{canonical.parent_path(), canonical.filename()};
      }
    } else if (starts_with(canonical, attached)) {
      return Opening{attached, canonical.lexically_relative(attached)};
    }
  }
  return Error::coded(kPathDenied);
}

Result<std::string> read_below(const Opening& opening) {
  const int root_fd = ::open(opening.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Error::coded("io", fd::error_text("open " + opening.root.string(), errno));
  Descriptor root(root_fd);
  open_how how{};
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular file check
  // below then turns it away. O_NOCTTY keeps a terminal device from becoming the process's
  // controlling terminal.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // `below` is empty when the canonical path is "/" itself, and openat2 does not accept an empty
  // path. "." opens the folder, which then fails the regular file check.
  const std::string below = opening.below.empty() ? std::string(".") : opening.below.string();
  // There is no fallback to a plain openat: on a kernel without openat2 the read fails, as the
  // confinement to the root would be lost.
  const long fd = ::syscall(SYS_openat2, root.get(), below.c_str(), &how, sizeof how);
  if (fd < 0) return Error::coded("io", fd::error_text("open " + below, errno));
  Descriptor file(static_cast<int>(fd));
  struct stat info {};
  // Asks the open descriptor, not the path, so the answer concerns the very file that is read
  // below.
  if (::fstat(file.get(), &info) != 0) return Error::coded("io", fd::error_text("stat " + below, errno));
  // The sign is tested before the cast, since a negative size would turn into a huge unsigned one.
  // Folders and devices get the same error as empty or oversized files.
  if (!S_ISREG(info.st_mode) || info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > kMaxResourceBytes) {
    return Error::coded(kSizeInvalid);
  }
  std::string bytes;
  // One byte above the limit, so that a file that grew after the fstat shows itself: filling the
  // whole buffer means it is too large, where a buffer of exactly the limit would cut it off
  // unnoticed.
  bytes.resize(kMaxResourceBytes + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::coded("io", fd::error_text("read " + below, errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Checked again on what was really read, as the file may have shrunk to nothing or grown since
  // its size was taken.
  if (filled == 0 || filled > kMaxResourceBytes) return Error::coded(kSizeInvalid);
  bytes.resize(filled);
  return bytes;
}

bool begins(std::string_view content, std::string_view signature) { return content.starts_with(signature); }

Result<void> check_text(std::string_view content) {
  if (const auto scan = unicode::scan_utf8(content); !scan.valid) {
    return Error::coded("utf8", "invalid utf-8 sequence of 1 bytes from index " + std::to_string(scan.valid_up_to));
  }
  // A zero byte is valid UTF-8, so the scan above lets it pass and it has to be looked for
  // separately.
  if (content.find('\0') != std::string_view::npos) return Error::coded(kTypeInvalid);
  return ok();
}

struct TypeRow {
  std::string_view extension;
  std::string_view mime;
  bool (*signature)(std::string_view);  // null: the text rule
};

bool png(std::string_view c) { return begins(c, "\x89PNG\r\n\x1a\n"); }
bool jpeg(std::string_view c) { return begins(c, "\xFF\xD8\xFF"); }
bool gif(std::string_view c) { return begins(c, "GIF87a") || begins(c, "GIF89a"); }
// The four bytes after "RIFF" hold a length that varies, so they are skipped. The size is tested
// first because substr throws when it starts past the end.
bool webp(std::string_view c) { return c.size() >= 12 && begins(c, "RIFF") && c.substr(8, 4) == "WEBP"; }
bool pdf(std::string_view c) { return begins(c, "%PDF-"); }
// Word and Excel documents are ZIP archives, so docx and xlsx share this test and the extension
// alone chooses between their types.
bool zip(std::string_view c) { return begins(c, std::string_view("PK\x03\x04", 4)); }

// The count must match the rows: a spare entry would have an empty extension and no signature, and
// a name without an extension would then match it. "json" is missing because `detect_type` handles
// it before this lookup.
constexpr std::array<TypeRow, 13> kTypes = {{
    {"png", "image/png", png},
    {"jpg", "image/jpeg", jpeg},
    {"jpeg", "image/jpeg", jpeg},
    {"gif", "image/gif", gif},
    {"webp", "image/webp", webp},
    {"pdf", "application/pdf", pdf},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", zip},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", zip},
    {"md", "text/markdown", nullptr},
    {"txt", "text/plain", nullptr},
    {"csv", "text/csv", nullptr},
    {"htm", "text/html", nullptr},
    {"html", "text/html", nullptr},
}};

// Only the last component and its last dot count: "v1.2/notes" gives nothing, "a.tar.GZ" gives
// "gz". A name such as ".png" is a hidden file without an extension.
std::string extension_of(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii::to_lower(name.substr(dot + 1));
}

}  // namespace

// Never fails: members of the wrong type are treated as absent, and a value that is not an object
// gives a default grant. Full access needs the exact mode "full_access".
SourceGrant SourceGrant::from_value(const json::Value& value) {
  SourceGrant grant;
  const auto* object = value.if_object();
  if (object == nullptr) return grant;
  grant.full_access = text_member(*object, "mode") == "full_access";
  if (const auto* desktop = object->if_contains("desktop"); desktop != nullptr && desktop->is_bool()) {
    grant.desktop = desktop->as_bool();
  }
  grant.workspace = text_member(*object, "workspace");
  grant.working_directory = text_member(*object, "working_directory");
  const auto* attachments = object->if_contains("attachments");
  if (attachments == nullptr || !attachments->is_array()) return grant;
  for (const auto& entry : attachments->as_array()) {
    const auto* a = entry.if_object();
    if (a == nullptr) continue;
    auto path = text_member(*a, "path");
    auto kind = text_member(*a, "kind");
    // An attachment without a path or a kind cannot grant anything and is dropped; a missing name
    // only becomes empty.
    if (!path || !kind) continue;
    grant.attachments.push_back({std::move(*path), text_member(*a, "name").value_or(""), std::move(*kind)});
  }
  return grant;
}

Result<std::string> read_source_file(const SourceGrant& grant, std::string_view path) {
  const fs::path given{std::string(path)};
  for (const auto& component : given) {
    // Refused wherever it stands, even if the path would end up inside a granted folder, as in
    // "/w/a/../b.txt".
    if (component == "..") return Error::coded(kPathDenied);
  }
  fs::path joined;
  if (given.is_absolute()) {
    joined = given;
  } else if (grant.working_directory) {
    // The working directory comes before the workspace and only completes a relative path; it
    // grants nothing by itself, as `covering_root` does not look at it.
    joined = fs::path(*grant.working_directory) / given;
  } else if (grant.workspace) {
    joined = fs::path(*grant.workspace) / given;
  } else {
    return Error::coded(kPathDenied);
  }
  std::error_code error;
  // Resolves the symbolic links, so the grant is tested against where the file really is. The path
  // must exist, so a missing file ends here with an "io" error.
  const fs::path canonical = fs::canonical(joined, error);
  if (error) return Error::coded("io", "canonical " + joined.string() + ": " + error.message());
  auto opening = covering_root(grant, canonical);
  if (!opening) return std::move(opening).error();
  return read_below(*opening);
}

// The extension proposes the type and the content has to bear it out; the content is never used to
// guess another type. A "photo.png" that holds a JPEG is refused.
Result<std::string> detect_type(std::string_view name, std::string_view content) {
  const std::string extension = extension_of(name);
  if (extension == "json") {
    if (auto text = check_text(content); !text) return std::move(text).error();
    if (auto parsed = json::parse(content); !parsed) return std::move(parsed).error();
    return std::string("application/json");
  }
  const auto* row =
      std::find_if(kTypes.begin(), kTypes.end(), [&](const TypeRow& r) { return r.extension == extension; });
  if (row == kTypes.end()) return Error::coded(kTypeUnsupported);
  if (row->signature != nullptr) {
    if (!row->signature(content)) return Error::coded(kTypeUnsupported);
    return std::string(row->mime);
  }
  // Text types have no signature, so any UTF-8 without zero bytes passes, empty content included.
  if (auto text = check_text(content); !text) return std::move(text).error();
  return std::string(row->mime);
}

}  // namespace kovra::runtime::store::resources
