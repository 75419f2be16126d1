// `kovra-agent-runtime --pack-studio` as a developer runs it: the package it writes, checked with
// Info-ZIP's own tools, the refusals with their sentences, and the schema's errors as framed.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "e2e/runtime_process.hpp"
#include "kovra/base/sha256.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;

// Packs small throwaway folders by running the program as a child process and judges it from
// outside, by exit status, the line on stdout, the text on stderr and the files left on disk. Each
// test builds a folder in its own temporary directory, hands the folder and an output path to the
// shared runner, and compares the captured result. The statuses under test are 0 for a package
// written, 1 for a refused folder and 2 for wrong usage; -1 means the program gave none in time. A
// table of refusals also holds near misses that have to succeed, so a check that is too strict
// fails as well.
struct Packed {
  int status = -1;
  std::string out;
  std::string err;
};

// Keeps just the first stdout line, and leaves it empty when none arrives within 60 seconds, so an
// empty `out` is how the tests see that no result was printed. The stderr text is taken after the
// wait for the exit, so that a message written late is still in it.
Packed pack(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--pack-studio"};
  all.insert(all.end(), args.begin(), args.end());
  RuntimeProcess program(all);
  Packed result;
  if (auto line = program.read_line(60s)) result.out = *line;
  const auto status = program.wait_exit(60s);
  result.status = status.value_or(-1);
  result.err = program.stderr_text();
  return result;
}

// Splices extra members into the minimal manifest by dropping its last character and closing it
// again. This relies on that text ending in its outer brace with nothing after it; `members` comes
// without a leading comma or outer braces.
std::string manifest_with(const std::string& members) {
  std::string text = ts::minimal_manifest();
  text.pop_back();
  return text + "," + members + "}";
}

TEST(StudioPack, WritesADeterministicPackageOthersRead) {
  TempDir dir;
  const fs::path folder = dir.path() / "notes";
  auto files = ts::minimal_studio();
  ts::write_folder(folder, files);
  // Entries whose name starts with a dot are left out at any depth and reported by the highest one
  // skipped, so `.git/config` shows up as `.git`. The stray integrity.json is neither counted nor
  // reported: the generated one takes its place.
  ts::write_folder(folder,
                   {{".DS_Store", "x"}, {".git/config", "x"}, {"ui/.cache/x", "x"}, {"integrity.json", "stray"}});
  const fs::path first = dir.path() / "notes.qxstudio";
  const auto packed = pack({folder.string(), first.string()});
  ASSERT_EQ(packed.status, 0) << packed.err;
  // The exact pretty form, spelled out: two-space indent, paths in byte order, no final newline.
  const std::string integrity = "{\n  \"algorithm\": \"sha256\",\n  \"files\": {\n    \"index.html\": \"" +
                                sha256_hex(files.at("index.html")) + "\",\n    \"studio.json\": \"" +
                                sha256_hex(files.at("studio.json")) + "\"\n  }\n}";
  // The reported digest is the hash of the integrity text, not of the archive, so a single changed
  // space in that text changes it.
  const std::string digest = sha256_hex(integrity);
  EXPECT_EQ(packed.out, R"({"digest":")" + digest + R"(","files":2,"skipped":[".DS_Store",".git","ui/.cache"]})");

  const auto listing = ts::capture_program({"unzip", "-Z1", first.string()});
  // The listing follows the archive's own order, so this also pins integrity.json as the first
  // entry.
  EXPECT_EQ(listing.out, "integrity.json\nindex.html\nstudio.json\n");
  const auto info = ts::capture_program({"zipinfo", first.string()});
  // Each entry has to be deflated and carry the fixed time 1980-01-01 00:00, the earliest a ZIP
  // entry can hold. A real modification time would make two packs of the same folder differ.
  for (const char* name : {"integrity.json", "index.html", "studio.json"}) {
    EXPECT_NE(info.out.find(std::string(" defN 80-Jan-01 00:00 ") + name), std::string::npos) << info.out;
  }
  EXPECT_EQ(info.out.find("-rw-r--r--  2.0 unx"), info.out.find("-rw-r--r--")) << info.out;
  const auto verbose = ts::capture_program({"zipinfo", "-v", first.string()});
  EXPECT_NE(verbose.out.find("1980 Jan 1 00:00:00"), std::string::npos);
  EXPECT_NE(verbose.out.find("Unix file attributes (100644 octal):"), std::string::npos);
  const auto stored = ts::capture_program({"unzip", "-p", first.string(), "integrity.json"});
  EXPECT_EQ(stored.out, integrity);
  EXPECT_EQ(ts::capture_program({"unzip", "-tq", first.string()}).status, 0);

  // The second output has another name and extension, so equal bytes also show that the output's
  // name does not enter the package.
  const fs::path second = dir.path() / "again.zip";
  ASSERT_EQ(pack({folder.string(), second.string()}).status, 0);
  EXPECT_EQ(ts::run_program({"cmp", "-s", first.string(), second.string()}), 0) << "packing is byte-deterministic";
  EXPECT_FALSE(fs::exists(dir.path() / "notes.qxstudio.partial"));
  // The temporary name replaces the extension instead of adding to it: again.zip would be written
  // through again.qxstudio.partial.
  EXPECT_FALSE(fs::exists(dir.path() / "again.qxstudio.partial"));
}

struct Refusal {
  const char* name;
  // Runs before the pack and has to create the folder itself; the output's directory already
  // exists and holds an earlier package.
  std::function<void(const fs::path& folder, const fs::path& output)> make;
  std::string expected;  // the stderr line; "" when the pack succeeds
};

TEST(StudioPack, RefusalsNameTheirCauseAndLeaveTheOutputAlone) {
  // The manifest is captured by value because the returned function runs later, in the loop, when
  // the temporary string passed in here is gone.
  const auto studio = [](const std::string& manifest) {
    return
        [manifest](const fs::path& folder, const fs::path&) { ts::write_folder(folder, ts::minimal_studio(manifest)); };
  };
  // The step goes in as text and the default stays 0.3. With 0.25 the default is 1.2 steps from
  // the minimum and is refused; with 0.1 it is 3 steps and must pass, although 0.3 / 0.1 in
  // doubles gives 2.9999999999999996, so an exact remainder test would wrongly refuse it.
  const auto number = [](const char* step) {
    return manifest_with(
        std::string(
            R"("settings":[{"type":"number","key":"x","title":{"en":"X"},"default":0.3,"minimum":0,"maximum":1,)"
            R"("step":)") +
        step + "}]");
  };
  const auto host = [](const char* name) {
    return manifest_with(std::string(R"("connections":[{"kind":"api_key","key":"svc","title":{"en":"S"},"hosts":[")") +
                         name + R"("],"inject":{"header":{"name":"X-Key"}}}])");
  };
  const Refusal cases[] = {
      {"a symbolic link",
       [](const fs::path& folder, const fs::path&) {
         ts::write_folder(folder, ts::minimal_studio());
         // The target is relative and lies inside the folder, so even a link that does not lead
         // out is refused.
         fs::create_symlink("index.html", folder / "l.html");
       },
       "Studio không được chứa liên kết tượng trưng: l.html"},
      {"a name with a blank",
       [](const fs::path& folder, const fs::path&) {
         ts::write_folder(folder, ts::minimal_studio());
         ts::write_folder(folder, {{"a b.txt", ""}});
       },
       "Tên file không hợp lệ cho gói Studio: a b.txt"},
      {"default mode outside the modes",
       studio(R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes"},"version":"1.0.0",)"
              R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"window"}}})"),
       "Chế độ mặc định của bề mặt chính phải nằm trong danh sách chế độ."},
      {"contract 2",
       studio(R"({"contract":2,"id":"com.example.notes","name":{"en":"Notes"},"version":"1.0.0",)"
              R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}}})"),
       "Studio cần hợp đồng 2; Kovra Desktop này hỗ trợ hợp đồng 1."},
      {"a default off its step", studio(number("0.25")), "Tùy chọn x: default phải theo bước step."},
      {"a default on its step", studio(number("0.1")), ""},
      {"a store without a core", studio(manifest_with(R"("stores":[{"key":"notes","kind":"sqlite"}])")),
       "Studio có kho dữ liệu phải có lõi: chỉ lõi ghi vào kho."},
      {"a loopback host", studio(host("127.0.0.1")),
       "Kết nối svc: 127.0.0.1 phải là một tên miền công khai, không phải địa chỉ IP hay tên nội bộ."},
      {"the metadata address", studio(host("169.254.169.254")),
       "Kết nối svc: 169.254.169.254 phải là một tên miền công khai, không phải địa chỉ IP hay tên nội bộ."},
      {"a .partial planted as a link",
       [](const fs::path& folder, const fs::path& output) {
         ts::write_folder(folder, ts::minimal_studio());
         ts::write_folder(folder.parent_path(), {{"target.txt", "keep me"}});
         // Sits where the packer writes its temporary file. Following the link would overwrite
         // target.txt; the expected text is Linux's ELOOP, the error for opening a link with
         // O_NOFOLLOW.
         fs::create_symlink(folder.parent_path() / "target.txt",
                            fs::path(output).replace_extension("qxstudio.partial"));
       },
       "Too many levels of symbolic links (os error 40)"},
      {"a FIFO is passed over",
       [](const fs::path& folder, const fs::path&) {
         ts::write_folder(folder, ts::minimal_studio());
         // Opening a FIFO for reading blocks until a writer appears, so a packer that tried to
         // read it would hang here until the runner's time limit.
         ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
       },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path folder = dir.path() / ("s" + std::to_string(n++));
    const fs::path output = dir.path() / "out.qxstudio";
    // Put there before the pack so that a refusal can be shown to leave an existing package byte
    // for byte as it was.
    ts::write_folder(dir.path(), {{"out.qxstudio", "earlier package"}});
    c.make(folder, output);
    const auto packed = pack({folder.string(), output.string()});
    if (c.expected.empty()) {
      EXPECT_EQ(packed.status, 0) << c.name << ": " << packed.err;
      EXPECT_NE(packed.out.find(R"("files":2,)"), std::string::npos) << c.name << ": " << packed.out;
      continue;
    }
    EXPECT_EQ(packed.status, 1) << c.name;
    // Compares the whole of stderr, so an additional log line fails the case too.
    EXPECT_EQ(packed.err, c.expected + "\n") << c.name;
    EXPECT_EQ(packed.out, "") << c.name;
    EXPECT_EQ(ts::read_bytes(output), "earlier package") << c.name;
    // This check follows links, so in the planted-link case it holds only once the link itself is
    // gone, its target being a regular file.
    EXPECT_FALSE(fs::is_regular_file(dir.path() / "out.qxstudio.partial")) << c.name;
    if (fs::exists(dir.path() / "target.txt")) {
      EXPECT_EQ(ts::read_bytes(dir.path() / "target.txt"), "keep me") << c.name << ": the link's target is untouched";
    }
  }
}

TEST(StudioPack, UsageNeedsAFolderAndAFile) {
  TempDir dir;
  const auto packed = pack({dir.path().string()});
  EXPECT_EQ(packed.status, 2);
  EXPECT_EQ(packed.err, "Cách dùng: kovra-agent-runtime --pack-studio <thư mục Studio> <file .qxstudio>\n");
  EXPECT_EQ(packed.out, "");
}

TEST(StudioPack, SchemaFaultsAreFramedAndCappedAtFive) {
  TempDir dir;
  // Seven faults: a bad id, version "1.0", four modes, an icon "/x", an unknown member, locale
  // "EN", an empty name.
  const std::string manifest =
      R"({"contract":1,"id":"Not An Id","name":{},"version":"1.0","icon":"/x","locales":["EN"],"unknown":1,)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel","window","detached","panel"],"default":"panel"}}})";
  ts::write_folder(dir.path() / "s", ts::minimal_studio(manifest));
  const auto packed = pack({(dir.path() / "s").string(), (dir.path() / "s.qxstudio").string()});
  EXPECT_EQ(packed.status, 1);
  const std::string head = "studio.json không đúng hợp đồng Studio 1: ";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(packed.err.rfind(head, 0), 0u) << packed.err;
  std::size_t separators = 0;
  // Messages are joined by "; ", so five of them leave four separators; all seven would leave six.
  for (auto at = packed.err.find("; "); at != std::string::npos; at = packed.err.find("; ", at + 2)) ++separators;
  EXPECT_EQ(separators, 4u) << packed.err;
  EXPECT_FALSE(fs::exists(dir.path() / "s.qxstudio"));
}

}  // namespace
}  // namespace kovra::e2e
