// Reading a chosen package over stdio against the real program: `studio.package.inspect` after
// `runtime.init` turns a good package (made by our packer, Info-ZIP and Python) into a plan view
// with a private staging folder, and refuses every hostile archive with its sentence, leaving no
// staging folder behind. Large cases are sparse or zero files made here.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;

// Starts the real program on a temporary data folder, sends it one package path at a time through
// ProjectWire, and compares the reply with fixed JSON or a fixed sentence. Inputs are built in
// steps: a manifest becomes a map of files, with_record adds the integrity record, and a writer or
// outside zip tool turns the result into an archive. The fixture keeps program state in `data` and
// inputs in `scratch`, so a look at the staging folder sees only what the program left there. The
// wire must be initialised before the first call.
const std::regex kV4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

// The Studio with a worker core that asks for a folder and reaches one outside service.
std::string rich_manifest() {
  // Adjacent raw literals are joined with nothing between them, so this is one line of JSON. The
  // keys `docs` and `weather`, the connection kind and `inject` are here to show that the plan
  // view leaves them out.
  return R"({"contract":1,"id":"com.example.journal","name":{"en":"Journal","vi":"Nhật ký"},)"
         R"("description":{"en":"Keeps a journal."},"version":"2.1.0",)"
         R"("surfaces":{"main":{"entry":"index.html","modes":["panel","window"],"default":"window"}},)"
         R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
         R"("permissions":{"folders":[{"key":"docs","purpose":{"en":"Your notes","vi":"Ghi chú"},)"
         R"("access":"read_write"}]},)"
         R"("connections":[{"kind":"api_key","key":"weather","title":{"en":"Weather"},)"
         R"("hosts":["api.weather.example.com"],"inject":{"header":{"name":"X-Key"}}}]})";
}

// The manifest names core/core.js as the entry of its worker core, so the file map has to hold
// that file as well.
ts::StudioFiles rich_studio() {
  auto files = ts::minimal_studio(rich_manifest());
  files.emplace("core/core.js", "export default {};\n");
  return files;
}

// Files with their integrity record, as a packer would lay them out in a folder.
ts::StudioFiles with_record(ts::StudioFiles files) {
  // The record is computed before emplace inserts it, so it does not list itself. The map is taken
  // by value, which leaves the caller's copy without a record.
  files.emplace("integrity.json", ts::integrity_for(files));
  return files;
}

// With the error_code form, a folder that cannot be opened gives an empty range, so a staging
// folder that was never made counts as empty. Names are returned instead of a count so that a
// failed comparison shows what was left.
std::vector<std::string> staging_entries(const fs::path& data) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "studios" / ".staging", ec)) {
    out.push_back(entry.path().filename().string());
  }
  return out;
}

// The program's peak resident set so far, in bytes (0 when it cannot be read).
std::uint64_t peak_rss(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The six characters of the label are cut off, and stoull skips the blanks and stops at the
    // unit: "VmHWM:   51200 kB" gives 51200 * 1024 = 52428800 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

json::Object inspect(const fs::path& file) { return json::Object{{"path", file.string()}}; }

// GoogleTest makes a new fixture object for each test, so no test sees the staging folders of
// another.
class StudioInspectE2E : public ::testing::Test {
 protected:
  TempDir data;
  TempDir scratch;
};

// Three archives of the same files must give the same digest although their bytes differ, because
// the digest is that of the integrity record and not of the archive.
TEST_F(StudioInspectE2E, AGoodPackageFromAnyPackerBecomesAPlanWithAPrivateFolder) {
  const fs::path folder = scratch.path() / "journal";
  ts::write_folder(folder, rich_studio());
  const fs::path packed = scratch.path() / "journal.qxstudio";
  const auto pack = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), packed.string()});
  ASSERT_EQ(pack.status, 0) << pack.out;
  const std::string digest(json::parse(pack.out).value().at("digest").as_string());

  const fs::path zipped = scratch.path() / "zip.qxstudio";
  // The packer writes the integrity record itself, but Info-ZIP and Python only pack what they are
  // given, so their inputs need the record beforehand.
  ts::write_folder(scratch.path() / "z", with_record(rich_studio()));
  ASSERT_EQ(ts::info_zip(scratch.path() / "z", zipped), 0);
  const fs::path pythons = scratch.path() / "py.qxstudio";
  ASSERT_EQ(ts::python_zip(pythons, with_record(rich_studio())), 0);

  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  std::vector<std::string> plans;
  for (const auto& file : {packed, zipped, pythons}) {
    SCOPED_TRACE(file.filename().string());
    const auto answer = wire.call("studio.package.inspect", inspect(file));
    ASSERT_TRUE(answer.ok()) << json::to_string(answer.reply);
    const auto& view = answer.result();
    const std::string plan(view.at("plan").as_string());
    // regex_match must cover the whole text: the third group starts with 4, the fourth with 8, 9,
    // a or b, and capital letters fail.
    EXPECT_TRUE(std::regex_match(plan, kV4)) << plan;
    plans.push_back(plan);
    // Comparing the serialised text also checks the order of the members and shows that there are
    // no others.
    EXPECT_EQ(json::to_string(view.at("studio")),
              R"({"id":"com.example.journal","name":{"en":"Journal","vi":"Nhật ký"},)"
              R"("description":{"en":"Keeps a journal."},"version":"2.1.0"})");
    EXPECT_EQ(view.at("digest"), json::Value(digest));
    EXPECT_EQ(view.at("core"), json::Value("worker"));
    EXPECT_EQ(json::to_string(view.at("permissions")),
              R"({"folders":[{"purpose":{"en":"Your notes","vi":"Ghi chú"},"access":"read_write"}],)"
              R"("connections":[{"title":{"en":"Weather"},"hosts":["api.weather.example.com"]}]})");
    EXPECT_TRUE(view.at("installed").is_null());
    // Only the checked copy stays, in a folder no one else may enter.
    const fs::path staging = data.path() / "studios" / ".staging" / ("file-" + plan);
    EXPECT_EQ(ts::read_bytes(staging / "package.qxstudio"), ts::read_bytes(file));
    EXPECT_FALSE(fs::exists(staging / "check"));
    struct stat info {};
    ASSERT_EQ(::stat(staging.c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0700 also
    // means that none of those is set.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(staging.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  // A plan belongs to one inspection, not to the content: the same digest read twice gives two
  // plans, each with its own staging folder.
  EXPECT_NE(plans[0], plans[1]);

  // A Studio without a core; and names that differ only in case are two files here.
  auto minimal = ts::minimal_studio();
  // If the program folded case, these two would clash as one name and be refused like the repeated
  // a.txt in the hostile cases.
  minimal.emplace("A.txt", "upper");
  minimal.emplace("a.txt", "lower");
  const fs::path cased = scratch.path() / "cased.qxstudio";
  ts::write_archive(cased, ts::package_entries(minimal));
  const auto answer = wire.call("studio.package.inspect", inspect(cased));
  ASSERT_TRUE(answer.ok()) << json::to_string(answer.reply);
  // A missing core or description is answered as null, while permissions are still present with
  // two empty lists.
  EXPECT_TRUE(answer.result().at("core").is_null());
  EXPECT_TRUE(answer.result().at("studio").at("description").is_null());
  EXPECT_EQ(json::to_string(answer.result().at("permissions")), R"({"folders":[],"connections":[]})");
}

// `make` is run inside the test loop and not while the table is built, so it can count on its case
// folder being there. `sentence` is compared whole, not searched for.
struct Hostile {
  const char* name;
  std::function<fs::path(const fs::path& scratch)> make;  // answers the path to choose
  std::string sentence;
};

fs::path archive(const fs::path& scratch, std::vector<ts::ArchiveEntry> entries) {
  // One fixed file name is enough because each case gets its own folder.
  const fs::path file = scratch / "p.qxstudio";
  ts::write_archive(file, entries);
  return file;
}

std::vector<ts::ArchiveEntry> good_with(std::vector<ts::ArchiveEntry> extra) {
  auto list = ts::package_entries(ts::minimal_studio());
  // The extra entries are added after the integrity record was made, so it does not list them. The
  // cases that expect a different sentence therefore also show that names, links and repeats are
  // judged before the record is compared.
  list.insert(list.end(), extra.begin(), extra.end());
  return list;
}

TEST_F(StudioInspectE2E, EveryHostilePackageIsRefusedWithItsSentenceAndLeavesNothing) {
  const std::vector<Hostile> cases = {
      {"one byte changed, checksum fixed",
       [](const fs::path& s) {
         auto list = ts::package_entries(ts::minimal_studio());
         for (auto& e : list) {
           // Only index.html changes while integrity.json keeps the old hash, and the archive is
           // written afterwards, so the hash in the record is what gives the change away.
           if (e.name == "index.html") e.bytes[0] = 'X';
         }
         return archive(s, list);
       },
       "File index.html không khớp mã băm trong integrity.json; gói đã bị thay đổi hoặc hỏng."},
      {"an extra file",
       [](const fs::path& s) {
         return archive(s, good_with({{"x.txt", "x"}}));
       },
       "File x.txt có trong gói nhưng không có trong integrity.json."},
      {"everything under top/",
       [](const fs::path& s) {
         // Zipping from `z` puts `top/` before each name, so the manifest is found as
         // top/studio.json and not at the root.
         ts::write_folder(s / "z" / "top", with_record(ts::minimal_studio()));
         ts::info_zip(s / "z", s / "top.qxstudio");
         return s / "top.qxstudio";
       },
       "Gói thiếu studio.json ở thư mục gốc."},
      {"a climbing name",
       [](const fs::path& s) {
         return archive(s, good_with({{"../e.txt", ""}}));
       },
       "Đường dẫn không hợp lệ trong gói: ../e.txt"},
      {"an absolute name",
       [](const fs::path& s) {
         return archive(s, good_with({{"/a.txt", ""}}));
       },
       "Đường dẫn không hợp lệ trong gói: /a.txt"},
      {"a backslash",
       [](const fs::path& s) {
         return archive(s, good_with({{"a\\b.txt", ""}}));
       },
       "Đường dẫn không hợp lệ trong gói: a\\b.txt"},
      {"a symbolic link",
       [](const fs::path& s) {
         // 0120777 is the symbolic link type 0120000 with permissions 0777, and a link entry's
         // bytes are its target. The target is inside the package, so the entry is refused for
         // being a link, not for where it points.
         return archive(s, good_with({{"l.html", "index.html", 0120777}}));
       },
       "Gói Studio không được chứa liên kết tượng trưng: l.html"},
      {"zip -P",
       [](const fs::path& s) {
         ts::write_folder(s / "enc", with_record(ts::minimal_studio()));
         // `-P` gives the password on the command line, so zip does not stop to ask for one.
         ts::info_zip(s / "enc", s / "enc.qxstudio", {"-P", "secret"});
         return s / "enc.qxstudio";
       },
       "Gói Studio không được mã hoá bằng mật khẩu."},
      {"10065 entries",
       [](const fs::path& s) {
         ts::write_many_entries(s / "many.qxstudio", 10065);
         return s / "many.qxstudio";
       },
       "Gói Studio có quá nhiều mục."},
      {"a raw name that is not UTF-8",
       [](const fs::path& s) {
         // The byte 0xFF occurs nowhere in valid UTF-8. The expected sentence does not quote the
         // name, unlike the other name cases.
         return archive(s, good_with({{"\xff.txt", ""}}));
       },
       "Tên file trong gói không phải UTF-8."},
      {"two entries named a.txt",
       [](const fs::path& s) {
         return archive(s, good_with({{"a.txt", ""}, {"a.txt", ""}}));
       },
       "File bị lặp trong gói: a.txt"},
      {"/dev/zero", [](const fs::path&) { return fs::path("/dev/zero"); }, "Gói Studio phải là một file .qxstudio."},
      {"a FIFO",
       [](const fs::path& s) {
         ::mkfifo((s / "fifo.qxstudio").c_str(), 0600);
         // Opening a FIFO for reading normally waits for a writer, and none comes here, so a
         // program that simply opened the path would hang instead of answering.
         return s / "fifo.qxstudio";
       },
       "Gói Studio phải là một file .qxstudio."},
      {"512 MiB and one byte, sparse",
       [](const fs::path& s) {
         // 512 * 1024 * 1024 = 536870912, so this is the smallest size over the limit. A sparse
         // file takes almost no disk space.
         ts::write_sparse(s / "huge.qxstudio", 536870913);
         return s / "huge.qxstudio";
       },
       "Gói Studio lớn quá 512 MB."},
      {"a file that is not there", [](const fs::path& s) { return s / "absent.qxstudio"; },
       "Không đọc được gói Studio."},
  };
  // One program serves the whole table, so each case after the first also shows that the refusal
  // before it left the program working.
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path case_dir = scratch.path() / ("case" + std::to_string(n++));
    fs::create_directories(case_dir);
    const auto answer = wire.call("studio.package.inspect", inspect(c.make(case_dir)));
    // The code is the same for the whole table; only the sentence tells one refusal from another.
    EXPECT_EQ(answer.code(), "RUNTIME_ERROR") << json::to_string(answer.reply);
    EXPECT_EQ(answer.message(), c.sentence);
    EXPECT_EQ(staging_entries(data.path()), std::vector<std::string>{});
  }
}

TEST_F(StudioInspectE2E, AZeroBombIsRefusedWithoutBeingHeldInMemory) {
  const fs::path bomb = scratch.path() / "bomb.qxstudio";
  // 300 << 20 is 314572800 bytes, over the 256 MB limit for one file, yet zeros compress so well
  // that the archive itself stays far below the package limit.
  ts::write_zero_bomb(bomb, 300ull << 20);
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  const std::uint64_t before = peak_rss(wire.program().pid());
  const auto answer = wire.call("studio.package.inspect", inspect(bomb));
  EXPECT_EQ(answer.message(), "File big.bin vượt quá 256 MB.") << json::to_string(answer.reply);
  EXPECT_EQ(staging_entries(data.path()), std::vector<std::string>{});
  const std::uint64_t after = peak_rss(wire.program().pid());
  // peak_rss gives 0 when it cannot read the process, and two zeros would pass the next check. The
  // peak does not fall while the program runs, so the unsigned subtraction does not wrap.
  ASSERT_GT(after, 0u);
  // The sanitized build's own shadow memory is in the baseline; the reading adds little to it.
  EXPECT_LT(after - before, 100ull << 20) << "peak " << after << " after init " << before;
}

}  // namespace
}  // namespace kovra::e2e
