// Archive fixtures for the Studio package tests.

#include "support/studio_archives.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kovra/base/sha256.hpp"
#include "kovra/studio_contract/integrity.hpp"
#include "kovra/studio_package/zip_writer.hpp"

// Makes file sets, ZIP archives and integrity records for tests, and runs the outside programs
// that make or inspect others. A file set passes through package_entries, which puts its record in
// front, to write_archive, which feeds the project's ZipWriter; write_zero_bomb drives that writer
// directly so that it can stream. The zip, python3 and sh runs go through spawn_and_wait. Errors
// of the writer are thrown, whereas a child's failure comes back as a status. Spawned programs
// inherit this environment.
extern char** environ;

namespace kovra::test_support {
namespace {

// Spells the bytes as numbers, so quotes, line feeds and bytes that are not UTF-8 need no escaping
// in the script: "a/" becomes bytes([97,47,]), whose trailing comma Python accepts.
std::string python_literal(std::string_view text) {
  std::string out = "bytes([";
  for (unsigned char c : text) out += std::to_string(c) + ",";
  return out + "])";
}

void check(const Result<void>& done, std::string_view what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().message);
}

// Runs with stdout sent to `out_fd` (or inherited when -1).
int spawn_and_wait(const std::vector<std::string>& argv, const fs::path& cwd, int out_fd) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // posix_spawnp finds the end of the arguments by this null; the pointers before it borrow from
  // argv, which outlives the call.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = -1;
  // Searches PATH for the program and returns an error number, with zero for success, instead of
  // setting errno.
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and counts as -1, like one that could not start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string minimal_manifest() {
  return R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes","vi":"Ghi chú"},"version":"1.0.0",)"
         R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}}})";
}

StudioFiles minimal_studio(std::string manifest) {
  return {{"studio.json", std::move(manifest)}, {"index.html", "<!doctype html><title>Notes</title>\n"}};
}

void write_folder(const fs::path& folder, const StudioFiles& files) {
  for (const auto& [name, bytes] : files) {
    const auto path = folder / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
}

// Maps each path to the SHA-256 of its content. The record cannot list itself, so callers pass the
// files without integrity.json.
std::string integrity_for(const StudioFiles& files) {
  studio_contract::StudioIntegrity record;
  record.algorithm = "sha256";
  for (const auto& [name, bytes] : files) record.files.emplace(name, sha256_hex(bytes));
  std::string text;
  record.write_json_pretty(text, "  ");
  return text;
}

std::vector<ArchiveEntry> package_entries(const StudioFiles& files) {
  std::vector<ArchiveEntry> entries{{"integrity.json", integrity_for(files)}};
  for (const auto& [name, bytes] : files) entries.push_back({name, bytes});
  return entries;
}

void write_archive(const fs::path& file, const std::vector<ArchiveEntry>& entries) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  studio_package::ZipWriter zip(fd);
  for (const auto& entry : entries) {
    // Mode, compression and flags go to the writer as the entry gives them, which is how a test
    // gets unusual headers.
    check(zip.add(entry.name, entry.bytes, {entry.unix_mode, entry.deflate, entry.flags}), entry.name);
  }
  check(zip.finish(), "finish");
  ::close(fd);
}

void write_zero_bomb(const fs::path& file, std::uint64_t zeros) {
  const std::string chunk(1 << 20, '\0');
  Sha256 hash;
  // First of two passes over the same zeros: integrity.json is written ahead of big.bin, so the
  // digest has to be known before any of its data goes out. The last slice is cut to what remains:
  // 2.5 MiB takes two full chunks and one of half a MiB.
  for (std::uint64_t done = 0; done < zeros; done += chunk.size()) {
    hash.update(std::string_view(chunk).substr(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), zeros - done))));
  }
  StudioFiles files = minimal_studio();
  studio_contract::StudioIntegrity record;
  record.algorithm = "sha256";
  for (const auto& [name, bytes] : files) record.files.emplace(name, sha256_hex(bytes));
  record.files.emplace("big.bin", hash.finish_hex());
  std::string integrity;
  record.write_json_pretty(integrity, "  ");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  studio_package::ZipWriter zip(fd);
  check(zip.add("integrity.json", integrity), "integrity.json");
  check(zip.begin("big.bin"), "big.bin");
  // Repeats the slicing of the digest pass, so the bytes stored are the bytes hashed, with one
  // chunk in memory at a time.
  for (std::uint64_t done = 0; done < zeros; done += chunk.size()) {
    check(zip.write(std::string_view(chunk).substr(
              0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), zeros - done)))),
          "big.bin");
  }
  check(zip.end(), "big.bin");
  for (const auto& [name, bytes] : files) check(zip.add(name, bytes), name);
  check(zip.finish(), "finish");
  ::close(fd);
}

void write_many_entries(const fs::path& file, std::size_t count) {
  StudioFiles files = minimal_studio();
  // The extra 1 stands for integrity.json. With a count of 5, the two minimal files are joined by
  // e0 and e1, and the record makes five; a count of 3 or less adds nothing and still gives three
  // entries.
  for (std::size_t i = 0; files.size() + 1 < count; ++i) files.emplace("e" + std::to_string(i), "");
  write_archive(file, package_entries(files));
}

void write_sparse(const fs::path& file, std::uint64_t size) {
  std::ofstream(file, std::ios::binary).close();
  // Growing an empty file leaves a hole that reads as zeros and, where the filesystem supports it,
  // takes no disk blocks.
  fs::resize_file(file, size);
}

int run_program(const std::vector<std::string>& argv, const fs::path& cwd) { return spawn_and_wait(argv, cwd, -1); }

ProgramOutput capture_program(const std::vector<std::string>& argv, const fs::path& cwd) {
  char name[] = "/tmp/kovra-capture-XXXXXX";
  // A file rather than a pipe takes the output, so a talkative child cannot block on a full pipe
  // while this process waits for it to exit.
  const int fd = ::mkstemp(name);
  ProgramOutput result;
  result.status = spawn_and_wait(argv, cwd, fd);
  ::close(fd);
  result.out = read_bytes(name);
  ::unlink(name);
  return result;
}

int info_zip(const fs::path& folder, const fs::path& file, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"zip", "-r", "-q"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Made absolute because zip runs inside `folder`, where a relative path would point elsewhere.
  argv.push_back(fs::absolute(file).string());
  argv.push_back(".");
  return run_program(argv, folder);
}

int python_zip(const fs::path& file, const StudioFiles& files) {
  std::ostringstream script;
  script << "import zipfile\n"
         << "z = zipfile.ZipFile(" << python_literal(fs::absolute(file).string())
         << ".decode(), 'w', zipfile.ZIP_STORED)\n"
         << "seen = set()\n";
  // Before each file the script writes entries for those of its parent folders not yet in `seen`:
  // "a/b/c.txt" first gives "a/" and then "a/b/".
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    script << "name = " << python_literal(it->first) << ".decode()\n"
           << "parts = name.split('/')[:-1]\n"
           << "for i in range(len(parts)):\n"
           << "  d = '/'.join(parts[:i + 1]) + '/'\n"
           << "  if d not in seen:\n"
           << "    seen.add(d); z.writestr(zipfile.ZipInfo(d), b'')\n"
           << "z.writestr(name, " << python_literal(it->second) << ")\n";
  }
  script << "z.close()\n";
  // The script, file contents included, travels as one command-line argument, so it suits small
  // files only.
  return run_program({"python3", "-c", script.str()});
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path write_large_package(const fs::path& scratch, const StudioFiles& files, int count, int mib) {
  const fs::path folder = scratch / "studio";
  write_folder(folder, files);
  for (int i = 0; i < count; ++i) {
    const fs::path file = folder / ("blob" + std::to_string(i) + ".bin");
    // Random bytes do not shrink, so the package size stays close to `count` times `mib`.
    run_program({"sh", "-c", "head -c " + std::to_string(mib) + "M /dev/urandom > '" + file.string() + "'"});
  }
  // The blobs are read back from disk because their digests must go into the record, so the whole
  // set is in memory for a while.
  StudioFiles all;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    all.emplace(fs::relative(entry.path(), folder).generic_string(), read_bytes(entry.path()));
  }
  // Written after the walk, so the record does not list itself.
  write_folder(folder, {{"integrity.json", integrity_for(all)}});
  // Lets go of the contents before zip runs; they are not needed again.
  all.clear();
  const fs::path package = scratch / "big.qxstudio";
  // "-0" stores without compressing.
  info_zip(folder, package, {"-0"});
  fs::remove_all(folder);
  return package;
}

}  // namespace kovra::test_support
