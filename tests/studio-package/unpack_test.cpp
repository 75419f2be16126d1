// Reading packages: what our packer and other tools make reads back the same, and every hostile
// archive is refused with its sentence before anything lands outside the destination.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "kovra/base/sha256.hpp"
#include "kovra/studio_package/packing.hpp"
#include "kovra/studio_package/reading.hpp"
#include "package_fixture.hpp"

namespace kovra::studio_package {
namespace {

namespace ts = test_support;
using testing::outcome;

// `destination()` lies two levels below the scratch root and its parent `out` is not made here, so
// unpacking has to create the missing folders itself. A test that needs a second unpack picks
// another destination, because an existing one is refused.
class Unpack : public testing::ScratchTest {
 protected:
  fs::path package() const { return root() / "p.qxstudio"; }
  fs::path destination() const { return root() / "out" / "package"; }
};

TEST_F(Unpack, PackedFolderReadsBackWithThePackersDigest) {
  auto files = ts::minimal_studio();
  files.emplace("ui/app.js", "console.log(1)\n");
  files.emplace("a-b", "x");
  ts::write_folder(root() / "src", files);
  const auto packed = pack_folder(root() / "src", package());
  ASSERT_TRUE(packed) << error_text(packed.error());
  const auto read = unpack_package(package(), destination());
  ASSERT_TRUE(read) << error_text(read.error());
  // The digest from packing and the one from reading are computed separately; their equality lets
  // either side identify a package.
  EXPECT_EQ(read->digest, packed->digest);
  EXPECT_EQ(read->manifest.id, "com.example.notes");
  EXPECT_FALSE(read->icon);
  for (const auto& [name, bytes] : files) EXPECT_EQ(ts::read_bytes(destination() / name), bytes) << name;
  // The record is extracted along with the files it lists. It has no entry for itself, which is
  // why it is compared with `integrity_for(files)` while `files` lacks that name.
  EXPECT_EQ(ts::read_bytes(destination() / "integrity.json"), ts::integrity_for(files));
  struct stat st {};
  ASSERT_EQ(::stat((destination() / "ui/app.js").c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so an extracted file must have
  // exactly owner read and write, and a folder exactly owner access.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((destination() / "ui").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The digest is the SHA-256 of the bytes of `integrity.json`, so entry order, compression and zip
// metadata do not affect it. The two archives differ as files and still give one digest.
TEST_F(Unpack, OtherToolsArchivesGiveTheSameDigest) {
  auto files = ts::minimal_studio();
  files.emplace("docs/a.txt", "a");
  // The record is built before its own name enters the map, so it does not list itself.
  files.emplace("integrity.json", ts::integrity_for(files));  // listed as written by the packer
  const std::string expected = sha256_hex(files.at("integrity.json"));
  ts::write_folder(root() / "src", files);
  ASSERT_EQ(ts::info_zip(root() / "src", root() / "info.zip"), 0);
  ASSERT_EQ(ts::python_zip(root() / "py.zip", files), 0);
  int n = 0;
  for (const char* name : {"info.zip", "py.zip"}) {
    // The counter gives `out0` and `out1`, since the second unpack would be refused in a folder
    // that the first had made.
    const auto read = unpack_package(root() / name, root() / ("out" + std::to_string(n++)));
    ASSERT_TRUE(read) << name << ": " << error_text(read.error());
    EXPECT_EQ(read->digest, expected) << name;
  }
}

// Duplicate detection compares names exactly, so `A.txt` and `a.txt` are two files. The scratch
// folder must be on a case-sensitive file system, or the second name would meet the first.
TEST_F(Unpack, NamesDifferingInCaseAreBothExtracted) {
  auto files = ts::minimal_studio();
  files.emplace("A.txt", "upper");
  files.emplace("a.txt", "lower");
  ts::write_archive(package(), ts::package_entries(files));
  ASSERT_TRUE(unpack_package(package(), destination()));
  EXPECT_EQ(ts::read_bytes(destination() / "A.txt"), "upper");
  EXPECT_EQ(ts::read_bytes(destination() / "a.txt"), "lower");
}

TEST_F(Unpack, IconBecomesADataUrlWithinItsLimit) {
  // The PNG signature and 16 zero bytes, 24 bytes in all, form no complete image. They are still
  // accepted as `image/png`, so reading the icon does not depend on decoding a picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');
  auto files = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes"},"version":"1.0.0","icon":"icon.png",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}}})");
  files.emplace("icon.png", png);
  ts::write_archive(package(), ts::package_entries(files));
  const auto read = unpack_package(package(), destination());
  ASSERT_TRUE(read) << error_text(read.error());
  ASSERT_TRUE(read->icon);
  EXPECT_EQ(read->icon->rfind("data:image/png;base64,", 0), 0u);
  // The zeros bring the icon to 262145 bytes, 256 * 1024 + 1. The signature stays in front, so
  // size is the only thing wrong with it.
  files["icon.png"] = png + std::string(262145 - png.size(), '\0');
  ts::write_archive(package(), ts::package_entries(files));
  // `destination()` exists from the first read, so a new folder is used and the icon's sentence
  // cannot be masked by the one for an existing destination.
  EXPECT_EQ(outcome(unpack_package(package(), root() / "again")), "Biểu tượng vượt quá 256 KB.");
}

// One hostile archive: how it is made, and the sentence it is refused with.
struct Hostile {
  const char* name;
  // Must leave the archive at `package`; `scratch` is a folder of the case's own for source files
  // and link targets.
  std::function<void(const fs::path& package, const fs::path& scratch)> make;
  // A sentence ending in a blank is compared as a prefix, for errors whose cause text comes from
  // the ZIP reader. Others must match whole.
  std::string expected;
  bool writes = false;  // refused only after extraction began
};

void entries(const fs::path& package, std::vector<ts::ArchiveEntry> list) { ts::write_archive(package, list); }

// The extra entries come after the record has been built, so `integrity.json` does not list them.
// The cases with bad names, links or duplicates still expect their own sentence, which means those
// checks must run before the comparison with the record.
std::vector<ts::ArchiveEntry> good_with(std::vector<ts::ArchiveEntry> extra) {
  auto list = ts::package_entries(ts::minimal_studio());
  list.insert(list.end(), extra.begin(), extra.end());
  return list;
}

TEST_F(Unpack, RefusesEveryHostileArchive) {
  const Hostile cases[] = {
      {"one byte changed, checksum fixed",
       [](const fs::path& p, const fs::path&) {
         // The record is made from the good bytes and the entry is changed afterwards. The ZIP
         // checksum fits the new bytes, leaving the SHA-256 in `integrity.json` as the one thing
         // that can notice.
         auto list = ts::package_entries(ts::minimal_studio());
         for (auto& e : list) {
           if (e.name == "index.html") e.bytes[0] = 'X';
         }
         entries(p, list);
       },
       "File index.html không khớp mã băm trong integrity.json; gói đã bị thay đổi hoặc hỏng.", true},
      {"stored bytes that break their checksum",
       [](const fs::path& p, const fs::path&) {
         auto list = ts::package_entries(ts::minimal_studio());
         // Entries are stored without compression so that the page's text can be found in the raw
         // archive. The byte is changed after the checksum was written, so the ZIP layer fails
         // before the digest is compared.
         for (auto& e : list) e.deflate = false;
         entries(p, list);
         std::string bytes = ts::read_bytes(p);
         bytes[bytes.find("<title>Notes")] = 'X';
         ts::write_folder(p.parent_path(), {{p.filename().string(), bytes}});
       },
       "CRC error", true},
      {"an unlisted file",
       [](const fs::path& p, const fs::path&) {
         entries(p, good_with({{"x.txt", "x"}}));
       },
       "File x.txt có trong gói nhưng không có trong integrity.json."},
      {"a listed file missing",
       [](const fs::path& p, const fs::path&) {
         auto files = ts::minimal_studio();
         auto list = ts::package_entries(files);
         files.emplace("gone.txt", "");
         // The first entry is the record. It is replaced by one that also lists `gone.txt`, while
         // the entries themselves stay as they were.
         list.front().bytes = ts::integrity_for(files);
         entries(p, list);
       },
       "File gone.txt có trong integrity.json nhưng không có trong gói."},
      {"everything under a top folder",
       [](const fs::path& p, const fs::path& scratch) {
         auto files = ts::minimal_studio();
         files.emplace("integrity.json", ts::integrity_for(files));
         // Zipping `z` puts `top/` before each name, so neither `studio.json` nor `integrity.json`
         // is at the root. The manifest is the one reported.
         ts::write_folder(scratch / "z" / "top", files);
         ts::info_zip(scratch / "z", p);
       },
       "Gói thiếu studio.json ở thư mục gốc."},
      {"a climbing name",
       [](const fs::path& p, const fs::path&) {
         entries(p, good_with({{"../e.txt", ""}}));
       },
       "Đường dẫn không hợp lệ trong gói: ../e.txt"},
      {"an absolute name",
       [](const fs::path& p, const fs::path&) {
         entries(p, good_with({{"/a.txt", ""}}));
       },
       "Đường dẫn không hợp lệ trong gói: /a.txt"},
      {"a backslash",
       [](const fs::path& p, const fs::path&) {
         entries(p, good_with({{"a\\b.txt", ""}}));
       },
       "Đường dẫn không hợp lệ trong gói: a\\b.txt"},
      {"a folder entry that climbs",
       [](const fs::path& p, const fs::path&) {
         // The trailing slash makes this a folder entry. It carries no data, but its name must
         // pass the same check as a file's.
         entries(p, good_with({{"../d/", ""}}));
       },
       "Đường dẫn không hợp lệ trong gói: ../d/"},
      {"a symbolic link",
       [](const fs::path& p, const fs::path&) {
         // Mode 0120777 marks the entry as a symbolic link in its Unix attributes, and its bytes
         // would be the link's target. The name is harmless, so the refusal rests on the mode.
         entries(p, good_with({{"l.html", "index.html", 0120777}}));
       },
       "Gói Studio không được chứa liên kết tượng trưng: l.html"},
      {"zip -P",
       [](const fs::path& p, const fs::path& scratch) {
         auto files = ts::minimal_studio();
         files.emplace("integrity.json", ts::integrity_for(files));
         ts::write_folder(scratch / "enc", files);
         ts::info_zip(scratch / "enc", p, {"-P", "secret"});
       },
       "Gói Studio không được mã hoá bằng mật khẩu."},
      {"10065 entries", [](const fs::path& p, const fs::path&) { ts::write_many_entries(p, 10065); },
       "Gói Studio có quá nhiều mục."},
      {"a raw name that is not UTF-8",
       [](const fs::path& p, const fs::path&) {
         entries(p, good_with({{"\xff.txt", ""}}));
       },
       "Tên file trong gói không phải UTF-8.: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a name twice",
       [](const fs::path& p, const fs::path&) {
         // Neither copy is listed in the record, yet the duplicate is reported, so it must be
         // found before the unlisted names are.
         entries(p, good_with({{"a.txt", ""}, {"a.txt", ""}}));
       },
       "File bị lặp trong gói: a.txt"},
      {"300 MiB of zeros", [](const fs::path& p, const fs::path&) { ts::write_zero_bomb(p, 300ull << 20); },
       "File big.bin vượt quá 256 MB.", true},
      {"not a ZIP",
       [](const fs::path& p, const fs::path&) {
         ts::write_folder(p.parent_path(), {{p.filename().string(), "not a zip"}});
       },
       "File không phải gói Studio hợp lệ (ZIP).: ", false},
      {"an empty archive", [](const fs::path& p, const fs::path&) { entries(p, {}); },
       "Gói thiếu studio.json ở thư mục gốc."},
      {"no record",
       [](const fs::path& p, const fs::path&) {
         // With the manifest present the missing record is named; the empty archive above shows
         // that the manifest is looked for first.
         entries(p, {{"studio.json", ts::minimal_manifest()}});
       },
       "Gói thiếu integrity.json ở thư mục gốc."},
      {"512 MiB and one byte", [](const fs::path& p, const fs::path&) { ts::write_sparse(p, 536870913); },
       "Gói Studio vượt quá 512 MB."},
      {"a link to a good package",
       [](const fs::path& p, const fs::path& scratch) {
         // The target is a good package, so only the link itself can be the reason.
         // `unpack_package` wants a regular file at the very path it is given, unlike the intake
         // functions tested below.
         entries(scratch / "real.qxstudio", ts::package_entries(ts::minimal_studio()));
         fs::create_symlink(scratch / "real.qxstudio", p);
       },
       "Gói Studio phải là một file .qxstudio."},
      {"a pipe", [](const fs::path& p, const fs::path&) { ::mkfifo(p.c_str(), 0600); },
       "Gói Studio phải là một file .qxstudio."},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a folder of its own, so files and destinations left by one cannot affect the
    // next.
    const fs::path scratch = root() / ("case" + std::to_string(n++));
    fs::create_directories(scratch);
    const fs::path p = scratch / "p.qxstudio";
    c.make(p, scratch);
    const fs::path out = scratch / "dest";
    const std::string got = outcome(unpack_package(p, out));
    // `back()` needs a non-empty string, so a new case must give a sentence.
    if (c.expected.back() == ' ') {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    // Cases with `writes` fail on the content of a file, which is known only while extracting.
    // Their destination still exists after the refusal, so a caller has to clear it away; in the
    // others it was not created.
    EXPECT_EQ(fs::exists(out), c.writes) << c.name << ": nothing is written before the checks pass";
  }
}

TEST_F(Unpack, AnExistingDestinationIsRefusedLast) {
  ts::write_archive(package(), ts::package_entries(ts::minimal_studio()));
  fs::create_directories(destination());
  // The package is good, so the existing folder is the only ground for refusal, and the folder
  // must be left as empty as it was.
  EXPECT_EQ(outcome(unpack_package(package(), destination())), "Thư mục cài đặt đã tồn tại.");
  EXPECT_TRUE(fs::is_empty(destination()));
  // A dangling link is nothing to stat through, yet it is not a folder this reader made.
  fs::create_symlink(root() / "elsewhere", root() / "dangling");
  // An existence test that follows links finds nothing here, so the refusal comes from creating
  // the folder: the system reports that the name is taken. Creating it through the link would have
  // made `elsewhere`.
  EXPECT_EQ(outcome(unpack_package(package(), root() / "dangling")), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(root() / "elsewhere"));
}

TEST_F(Unpack, IntakeFollowsLinksButOnlyToRegularFilesOfBoundedSize) {
  ts::write_archive(root() / "real.qxstudio", ts::package_entries(ts::minimal_studio()));
  fs::create_symlink(root() / "real.qxstudio", root() / "link.qxstudio");
  // The type must be judged before reading: `/dev/zero` never ends, and opening a pipe with no
  // writer can block for good. A mistake here may show as a hanging test, not a failed one.
  fs::create_symlink("/dev/zero", root() / "zero.qxstudio");
  ::mkfifo((root() / "fifo").c_str(), 0600);
  // One byte over 512 MiB. The expected sentence differs in wording from the one `unpack_package`
  // gives for this size, so it tells which step refused the file.
  ts::write_sparse(root() / "big.qxstudio", 536870913);
  struct Case {
    const char* source;
    std::string expected;
  };
  const Case cases[] = {
      {"link.qxstudio", "ok"},
      {"zero.qxstudio", "Gói Studio phải là một file .qxstudio."},
      {"fifo", "Gói Studio phải là một file .qxstudio."},
      {"big.qxstudio", "Gói Studio lớn quá 512 MB."},
      {"missing.qxstudio", "Không đọc được gói Studio.: No such file or directory (os error 2)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Neither level of `work` exists yet. It has to be created with mode 0700 even when the source
    // is then refused, as the check after the call runs for the failing cases too.
    const fs::path work = root() / ("work" + std::to_string(n++)) / "nested";
    const auto staged = stage_and_unpack(work, root() / c.source, work / "package.qxstudio", work / "package");
    EXPECT_EQ(outcome(staged), c.expected) << c.source;
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.source;
    // The staged copy stays beside the unpacked folder on success. After a refusal there must be
    // no file at that path, not even a partial one.
    EXPECT_EQ(fs::exists(work / "package.qxstudio"), c.expected == "ok") << c.source << ": nothing copied";
    fs::create_directories(root() / "svc");
    // `n` has already been raised, so the first case uses `c1` and `d1`. Fresh names keep the
    // second unpack clear of existing destinations, and both entry points must give the same
    // sentence.
    const auto copied = copy_and_unpack(root() / c.source, root() / "svc" / ("c" + std::to_string(n)),
                                        root() / "svc" / ("d" + std::to_string(n)));
    EXPECT_EQ(outcome(copied), c.expected) << c.source;
  }
}

}  // namespace
}  // namespace kovra::studio_package
