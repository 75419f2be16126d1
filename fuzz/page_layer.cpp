// Arbitrary bytes as an encrypted database's pages, log or journal: whatever they hold, the page
// layer reads them as an error or as authenticated pages, never crashes, and a wrong or altered
// file never gets past the key check into SQLite's recovery as data.
//
// The first byte chooses what the rest is: the database file itself, or a database of as many pages
// as the second byte says followed by its log or its journal. The key is the one the seeds under
// fuzz/seeds/page_layer/ were written with.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using kovra::sqlite::Database;

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

constexpr std::size_t kPage = 4096;

struct Folder {
  fs::path dir;
  fs::path db;
};

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Database open_keyed(const fs::path& path) {
  auto db = Database::open(path.string());
  if (!db) abort();
  if (!db->key(kovra::crypto::SecretBuffer(kKey))) abort();
  return std::move(db).value();
}

const Folder& folder() {
  static const Folder f = [] {
    Folder made;
    std::string pattern = (fs::temp_directory_path() / "kovra-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    made.dir = pattern;
    made.db = made.dir / "db.sqlite";
    return made;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Folder& f = folder();
  const int kind = data[0] % 3;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::error_code ignored;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(f.db.string() + suffix, ignored);
  if (kind == 0) {
    write_bytes(f.db, bytes);
  } else {
    if (bytes.empty()) return 0;
    const std::size_t pages = static_cast<unsigned char>(bytes[0]);
    bytes.remove_prefix(1);
    const std::string_view database = bytes.substr(0, pages * kPage);
    bytes.remove_prefix(database.size());
    write_bytes(f.db, database);
    write_bytes(f.db.string() + (kind == 1 ? "-wal" : "-journal"), bytes);
  }
  Database db = open_keyed(f.db);
  (void)db.query_text("SELECT group_concat(length(body)) FROM t");
  (void)db.query_text("PRAGMA integrity_check");
  return 0;
}
