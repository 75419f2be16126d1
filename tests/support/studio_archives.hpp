#pragma once
// Archives for the tests of Studio package reading: good packages and hostile ones, made by our
// own ZIP writer (any name, mode or flag), by Info-ZIP's `zip` and by Python's zipfile. Large
// cases are made at test time from zeros or sparse files, so they cost little disk and time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::test_support {

namespace fs = std::filesystem;

// A manifest that passes every rule with `index.html` as its page: contract 1, id
// "com.example.notes", a vi/en name, version "1.0.0", a main surface in panel mode.
std::string minimal_manifest();

// Package path → content.
using StudioFiles = std::map<std::string, std::string>;

// studio.json (the minimal manifest unless given) and index.html.
StudioFiles minimal_studio(std::string manifest = minimal_manifest());

// Writes the files below `folder` (parents created).
void write_folder(const fs::path& folder, const StudioFiles& files);

// The integrity.json bytes the packer writes for these files.
std::string integrity_for(const StudioFiles& files);

struct ArchiveEntry {
  std::string name;  // stored as given: any bytes
  std::string bytes;
  std::uint32_t unix_mode = 0100644;
  bool deflate = true;
  std::uint16_t flags = 0;
};

// integrity.json first, then the files, as the packer lays a package out.
std::vector<ArchiveEntry> package_entries(const StudioFiles& files);

// Writes the entries with our ZIP writer.
void write_archive(const fs::path& file, const std::vector<ArchiveEntry>& entries);

// A package holding the minimal Studio and `big.bin`: `zeros` zero bytes streamed into the
// archive (never held whole) and listed with their true digest.
void write_zero_bomb(const fs::path& file, std::uint64_t zeros);

// `count` entries: the minimal Studio plus empty files e0 … listed in the record.
void write_many_entries(const fs::path& file, std::size_t count);

// A sparse file of `size` bytes.
void write_sparse(const fs::path& file, std::uint64_t size);

// Runs a program with its arguments in `cwd`; its exit status (-1 when it could not run).
int run_program(const std::vector<std::string>& argv, const fs::path& cwd = {});

// Info-ZIP `zip -r -q [extra...] file .` run inside `folder` (so names carry no leading folder
// unless `folder` holds one).
int info_zip(const fs::path& folder, const fs::path& file, const std::vector<std::string>& extra = {});

// Python's zipfile: the files of `files` in reverse name order, each stored uncompressed, with a
// directory entry for every folder.
int python_zip(const fs::path& file, const StudioFiles& files);

// What a program printed on stdout, with its exit status.
struct ProgramOutput {
  int status = -1;
  std::string out;
};
ProgramOutput capture_program(const std::vector<std::string>& argv, const fs::path& cwd = {});

// Bytes of a file; "" when it cannot be read.
std::string read_bytes(const fs::path& file);

// `scratch`/big.qxstudio: `files` (studio.json and index.html among them) plus `count` stored files
// of `mib` MiB of random bytes that do not compress, and the integrity record, zipped by Info-ZIP.
// The benchmarks' package near the size limit.
fs::path write_large_package(const fs::path& scratch, const StudioFiles& files, int count, int mib);

}  // namespace kovra::test_support
