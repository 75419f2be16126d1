// The encrypting VFS: the page format, refusals, what reaches the disk, crash recovery through the
// encrypted log and journal, and compatibility with an independent implementation of the format.

#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite_test_support.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/base/sqlite_crypt.hpp"

namespace kovra::sqlite {
namespace {

using kovra::testing::key_text;
using kovra::testing::kOtherKey;
using kovra::testing::kTestKey;
using kovra::testing::read_file;
using kovra::testing::TempDir;
using kovra::testing::write_file;

// Page size the tests do their arithmetic with: page n starts at (n - 1) * 4096, so page 3 starts
// at byte 8192. The offsets flipped below divide a page into 4016 bytes of content, 16 of IV (from
// 4016) and 64 of HMAC (from 4032).
constexpr int kPage = 4096;

// An empty key leaves the connection unkeyed, for tests that key it themselves or expect a
// refusal. A successful key call does not show that the key fits the file: with kOtherKey this
// function still passes, and the first query is what fails.
Database open_db(const std::filesystem::path& path, std::string_view key = kTestKey) {
  auto db = Database::open(path.string());
  EXPECT_TRUE(db) << db.error().message;
  if (!key.empty()) {
    auto keyed = db->key(key_text(key));
    EXPECT_TRUE(keyed) << keyed.error().message;
  }
  return std::move(db).value();
}

// The ASSERT returns from this helper only. The calling test records the failure and goes on with
// its next statement.
void exec_ok(Database& db, std::string_view sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << r.error().message << " in " << sql;
}

// Folds the three outcomes into one string, so a single EXPECT_EQ can check an answer, a NULL
// ("<null>") or a refusal ("error: " and the message). Of a row with several columns only the
// first is returned.
std::string text_of(Database& db, std::string_view sql) {
  auto r = db.query_text(sql);
  if (!r) return "error: " + r.error().message;
  return r->value_or("<null>");
}

// A database of a few pages, closed cleanly in rollback-journal mode.
void make_small_db(const std::filesystem::path& path, std::string_view key = kTestKey) {
  Database db = open_db(path, key);
  exec_ok(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
  exec_ok(db, "CREATE INDEX t_body ON t(body)");
  // Each body is "row 001 " and the like plus 120 random hex digits, 128 characters. Sixty of them
  // make 7680 bytes, more than one page holds, so table and index both spread over several pages.
  // The random part differs from run to run, so tests compare with bytes or answers they read
  // earlier, not with fixed ones.
  exec_ok(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<60) "
              "INSERT INTO t(body) SELECT printf('row %03d ', i) || hex(randomblob(60)) FROM n");
  // Callers read, alter or copy the file's bytes next, so the connection has to be closed by then.
  ASSERT_TRUE(db.close());
}

TEST(SqliteCrypt, KeyedDatabaseRoundTripsAndReadsAsNoiseWithoutTheKey) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  make_small_db(path);

  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size() % kPage, 0u);
  ASSERT_GE(bytes.size(), 3u * kPage);
  // The explicit length 16 keeps the terminating zero, which belongs to SQLite's header string. In
  // an encrypted file these 16 bytes hold the salt instead.
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.find("row 001"), std::string::npos);

  {
    Database db = open_db(path);
    EXPECT_EQ(text_of(db, "SELECT count(*) FROM t"), "60");
    EXPECT_EQ(text_of(db, "SELECT substr(body, 1, 7) FROM t WHERE id = 42"), "row 042");
    EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(text_of(db, "PRAGMA cipher_version"), std::string(kCipherVersion));
  }
  {
    // A missing key and a wrong key give the same message, so callers cannot tell the two apart by
    // it.
    Database db = open_db(path, "");
    EXPECT_EQ(text_of(db, "SELECT count(*) FROM t"), "error: file is not a database");
  }
  {
    Database db = open_db(path, kOtherKey);
    EXPECT_EQ(text_of(db, "SELECT count(*) FROM t"), "error: file is not a database");
  }
}

TEST(SqliteCrypt, PragmaKeyStatementWorksAndBadKeysAreRefusedWithoutEchoingThem) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  make_small_db(path);

  Database db = open_db(path, "");
  const std::string statement = "PRAGMA key = \"x'" + std::string(kTestKey) + "'\"";
  exec_ok(db, statement);
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM t"), "60");
  // The same key again is accepted; another key is not.
  exec_ok(db, statement);
  auto again = db.exec("PRAGMA key = 'x''" + std::string(kOtherKey) + "'''");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message.find(kOtherKey), std::string::npos);

  const std::string hex(kTestKey);
  // The accepted form is x', 64 hexadecimal digits and a closing quote. Each entry departs from it
  // in one respect; the passphrase case is the right 64 digits without the x'...' around them.
  const struct {
    const char* why;
    std::string value;
  } refused[] = {
      {"63 digits", "x'" + hex.substr(1) + "'"},
      {"65 digits", "x'" + hex + "0'"},
      {"not hexadecimal", "x'" + hex.substr(0, 63) + "g'"},
      {"a passphrase", hex},
      {"no closing quote", "x'" + hex},
  };
  for (const auto& c : refused) {
    // The connection has no key yet, so what is refused is the form of the value and not its
    // difference from a key already set.
    Database fresh = open_db(dir / "fresh.sqlite", "");
    auto r = fresh.exec("PRAGMA key = \"" + c.value + "\"");
    ASSERT_FALSE(r) << c.why;
    EXPECT_NE(r.error().message.find("raw 256-bit key"), std::string::npos) << c.why;
    // Digits 8 to 47 occur unchanged in each refused value, including those that lose the first
    // digit or change the last one, so this one slice finds an echo of whichever value was given.
    EXPECT_EQ(r.error().message.find(hex.substr(8, 40)), std::string::npos) << c.why;
  }
  auto rekey = db.exec("PRAGMA rekey = \"x'" + std::string(kOtherKey) + "'\"");
  ASSERT_FALSE(rekey);
  EXPECT_EQ(rekey.error().message, "rekey is not supported");
}

TEST(SqliteCrypt, ANewFileKeyedEitherWayTakesWritesAndReopensTheOtherWay) {
  // `PRAGMA key` as SQL does not ask SQLite for the reserved bytes as Database::key does; a new
  // file must still take its first writes, in the same format.
  const std::string statement = "PRAGMA key = \"x'" + std::string(kTestKey) + "'\"";
  // Both ways of keying take a Database& and return nothing, so the table can pair them in either
  // order. Neither opens the file: the tests open it with an empty key, and the function from the
  // table is the only thing that keys it.
  const auto key_by_sql = [&](Database& db) { exec_ok(db, statement); };
  const auto key_by_call = [](Database& db) { ASSERT_TRUE(db.key(key_text())); };
  const struct {
    const char* why;
    std::function<void(Database&)> first;
    std::function<void(Database&)> second;
  } cases[] = {
      {"SQL, then the call", key_by_sql, key_by_call},
      {"the call, then SQL", key_by_call, key_by_sql},
  };
  for (const auto& c : cases) {
    // A folder per case, so that the second case also begins with a file that does not exist yet.
    TempDir dir;
    const auto path = dir / "db.sqlite";
    {
      Database db = open_db(path, "");
      c.first(db);
      exec_ok(db, "CREATE TABLE t(x); INSERT INTO t VALUES('written')");
      ASSERT_TRUE(db.close()) << c.why;
    }
    Database db = open_db(path, "");
    c.second(db);
    EXPECT_EQ(text_of(db, "SELECT x FROM t"), "written") << c.why;
    EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok") << c.why;
    EXPECT_EQ(read_file(path).find("written"), std::string::npos) << c.why;
  }
}

TEST(SqliteCrypt, UnkeyedDatabaseIsPlainSqlite) {
  TempDir dir;
  const auto path = dir / "plain.sqlite";
  {
    Database db = open_db(path, "");
    exec_ok(db, "PRAGMA journal_mode = WAL");
    exec_ok(db, "CREATE TABLE t(x); INSERT INTO t VALUES('plain text row')");
    // The version is answered on an unkeyed connection too, so an answer here is no sign that the
    // file is encrypted.
    EXPECT_EQ(text_of(db, "PRAGMA cipher_version"), std::string(kCipherVersion));
  }
  // The row was written in WAL mode but is looked for in the main file. That works because SQLite
  // copies the log into the database when the last connection closes, here at the end of the block
  // above.
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_NE(bytes.find("plain text row"), std::string::npos);
  // The default VFS reads it as it is.
  sqlite3* raw = nullptr;
  // A null VFS name selects SQLite's default one, so nothing of the encrypting VFS takes part in
  // this read.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT x FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "plain text row");
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

// Opens a database file through the VFS alone, keyed, to read single pages.
class RawFile {
 public:
  explicit RawFile(const std::filesystem::path& path) : vfs_(sqlite3_vfs_find(crypt_vfs_name())) {
    // A VFS states in szOsFile how much room its file object needs, which is more than
    // sizeof(sqlite3_file). The zeroed memory leaves pMethods null until xOpen sets it, and the
    // destructor depends on that.
    file_.reset(static_cast<sqlite3_file*>(std::calloc(1, static_cast<std::size_t>(vfs_->szOsFile))));
    int out = 0;
    rc_ = vfs_->xOpen(vfs_, path.c_str(), file_.get(), SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE, &out);
    if (rc_ != SQLITE_OK) return;
    std::string value = "x'" + std::string(kTestKey) + "'";
    char name[] = "key";
    char* args[4] = {nullptr, name, value.data(), nullptr};
    rc_ = file_->pMethods->xFileControl(file_.get(), SQLITE_FCNTL_PRAGMA, args);
  }
  ~RawFile() {
    // A set pMethods is SQLite's sign that xClose is due, even after an open that reported an
    // error. The memory goes afterwards, when file_ is destroyed.
    if (file_ && file_->pMethods != nullptr) file_->pMethods->xClose(file_.get());
  }
  int status() const { return rc_; }
  // Pages count from 1, as in SQLite. The buffer is reset on each call, so nothing of an earlier
  // page is left in it, and the return value is the VFS's own result code with no SQL layer in
  // between.
  int read_page(int pgno, std::string& out) {
    out.assign(kPage, '\0');
    return file_->pMethods->xRead(file_.get(), out.data(), kPage, static_cast<sqlite3_int64>(pgno - 1) * kPage);
  }

 private:
  struct Free {
    void operator()(sqlite3_file* f) const { std::free(f); }
  };
  sqlite3_vfs* vfs_;
  std::unique_ptr<sqlite3_file, Free> file_;
  int rc_ = SQLITE_ERROR;
};

TEST(SqliteCrypt, FlippingAnyByteOfAPageMakesReadingThatPageFail) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  make_small_db(path);
  const std::string original = read_file(path);
  const int pages = static_cast<int>(original.size() / kPage);

  {
    RawFile file(path);
    ASSERT_EQ(file.status(), SQLITE_OK);
    std::string page;
    // The unaltered file must read in full first; otherwise the failures expected below would
    // prove nothing about the flipped bytes.
    for (int p = 1; p <= pages; ++p) ASSERT_EQ(file.read_page(p, page), SQLITE_OK) << "page " << p;
    ASSERT_EQ(file.read_page(1, page), SQLITE_OK);
    EXPECT_EQ(page.substr(0, 16), std::string("SQLite format 3\0", 16));
  }

  // Positions: the salt (page 1 only), the first and a middle content byte, the last content
  // byte, the IV and the HMAC.
  const int offsets[] = {0, 15, 16, 2000, 4015, 4016, 4031, 4032, 4095};
  for (int p = 1; p <= pages; ++p) {
    for (const int offset : offsets) {
      // Other pages have no salt. There offset 0 is the first content byte and is still tried,
      // while 15 would be one more content byte and is skipped: nine flips on page 1, eight on
      // each other page.
      if (p != 1 && offset < 16 && offset != 0) continue;
      std::string bytes = original;
      // Always computed from the original, so exactly one bit of the file differs in each round.
      // For page 3 and offset 4032 the byte is 2 * 4096 + 4032 = 12224, the first of that page's
      // HMAC.
      bytes[static_cast<std::size_t>(p - 1) * kPage + static_cast<std::size_t>(offset)] ^= 0x01;
      write_file(path, bytes);
      RawFile file(path);
      // Keying succeeds even when page 1 is the altered one; the refusal comes with the first
      // read.
      ASSERT_EQ(file.status(), SQLITE_OK);
      std::string page;
      // Damage to page 1 looks the same as a wrong key, hence NOTADB. On a later page the key has
      // already been borne out by page 1, so the failure is reported as corruption.
      EXPECT_EQ(file.read_page(p, page), p == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT)
          << "page " << p << " offset " << offset;
      // The other pages still read, unless page 1 is the altered one: without a sound page 1 the
      // key cannot be shown to be the database's.
      const int other = p == pages ? 1 : p + 1;
      EXPECT_EQ(file.read_page(other, page), p == 1 ? SQLITE_NOTADB : SQLITE_OK)
          << "page " << other << " after flipping page " << p << " offset " << offset;
    }
  }

  // Through SQL: a flipped byte in the last page fails the scan that reads it (of the table or of
  // its index), and no scan answers from altered data.
  std::string bytes = original;
  // 3000 bytes before the end is offset 4096 - 3000 = 1096 of the last page, well inside its
  // content.
  bytes[original.size() - 3000] ^= 0x40;
  write_file(path, bytes);
  Database db = open_db(path);
  // NOT INDEXED and INDEXED BY fix which b-tree each query walks. The test does not assume which
  // of the two owns the last page: at least one scan must fail, and one that succeeds must give
  // the full 60.
  const std::string table_scan = text_of(db, "SELECT count(*) FROM t NOT INDEXED WHERE body LIKE 'row%'");
  const std::string index_scan = text_of(db, "SELECT count(*) FROM t INDEXED BY t_body WHERE body >= 'row'");
  const std::string malformed = "error: database disk image is malformed";
  EXPECT_TRUE(table_scan == malformed || index_scan == malformed) << table_scan << " / " << index_scan;
  EXPECT_TRUE(table_scan == malformed || table_scan == "60") << table_scan;
  EXPECT_TRUE(index_scan == malformed || index_scan == "60") << index_scan;
}

// Looks at the regular files directly in the folder, so the log, journal and shared-memory files
// beside the database are searched too. `which` is written only on a match and otherwise keeps
// what it held.
bool any_file_contains(const std::filesystem::path& dir, std::string_view marker, std::string* which = nullptr) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (read_file(entry.path()).find(marker) != std::string::npos) {
      if (which != nullptr) *which = entry.path().filename().string();
      return true;
    }
  }
  return false;
}

TEST(SqliteCrypt, LogAndJournalHoldNoPlaintext) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  const std::string marker = "MARKER-7f3a9c-plaintext";
  std::string which;
  {
    // Write-ahead log without checkpoints: every committed page is only in the log.
    Database db = open_db(path);
    exec_ok(db, "PRAGMA journal_mode = WAL");
    exec_ok(db, "PRAGMA wal_autocheckpoint = 0");
    exec_ok(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    for (int i = 0; i < 50; ++i) {
      // The marker stands in front of 600 random hex digits. Each insert commits by itself and so
      // adds at least one page to the log, which gets it past the ten pages required below.
      exec_ok(db, "INSERT INTO t(body) VALUES('" + marker + " " + std::to_string(i) + "' || hex(randomblob(300)))");
    }
    ASSERT_TRUE(std::filesystem::file_size(dir / "db.sqlite-wal") > 10u * kPage);
    EXPECT_FALSE(any_file_contains(dir.path(), marker, &which)) << which;
    // The header string appears on page 1 of a plain database, so finding it would mean that a
    // copy of page 1 had been written unencrypted.
    EXPECT_FALSE(any_file_contains(dir.path(), "SQLite format 3", &which)) << which;
  }
  {
    // Rollback journal: the journal holds the original images of the pages being changed.
    Database db = open_db(path);
    exec_ok(db, "PRAGMA journal_mode = DELETE");
    // With room for two pages SQLite has to write changed pages out during the UPDATE, and the
    // journal must be on disk before them. The files can therefore be examined while the
    // transaction is still open.
    exec_ok(db, "PRAGMA cache_size = 2");
    exec_ok(db, "BEGIN");
    exec_ok(db, "UPDATE t SET body = 'changed ' || id");
    ASSERT_TRUE(std::filesystem::exists(dir / "db.sqlite-journal"));
    EXPECT_GT(std::filesystem::file_size(dir / "db.sqlite-journal"), 10u * kPage);
    EXPECT_FALSE(any_file_contains(dir.path(), marker, &which)) << which;
    exec_ok(db, "ROLLBACK");
    // The fifty marker rows come back from the journal just searched. This also shows that the
    // marker really was stored, so not finding it above means something.
    EXPECT_EQ(text_of(db, "SELECT count(*) FROM t WHERE body LIKE 'MARKER%'"), "50");
    EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
  }
}

// File descriptors of this process that point into `dir`.
int open_files_under(const std::filesystem::path& dir) {
  // Descriptors are counted instead of folder entries because SQLite unlinks a temporary file as
  // soon as it has opened it. The link in /proc then ends in " (deleted)", which leaves the prefix
  // comparison valid.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code overload does not throw, so an entry whose link cannot be read is skipped.
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(dir.string())) ++count;
  }
  return count;
}

TEST(SqliteCrypt, TemporaryFilesStayInMemory) {
  TempDir dir;
  TempDir tmp;
  // This is a process-wide SQLite variable, so the old pointer is put back at the end. The new
  // value comes from sqlite3_mprintf because it is released with sqlite3_free.
  char* saved = sqlite3_temp_directory;
  sqlite3_temp_directory = sqlite3_mprintf("%s", tmp.path().c_str());

  // A sort too big for a tiny cache spills into temporary files. Through the default VFS they are
  // files in the temporary folder (which shows the check works); through ours they are not.
  const auto spilled_files = [&](const char* vfs) {
    sqlite3* db = nullptr;
    // The two runs use different files, p.sqlite for the default VFS and c.sqlite for the
    // encrypting one, so the second run creates its table in a new database.
    EXPECT_EQ(sqlite3_open_v2((dir / (std::string(vfs ? "c" : "p") + ".sqlite")).c_str(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
              SQLITE_OK);
    // 20000 rows of 200 hex digits are about 4 MB to sort against a cache of five pages.
    // temp_store = FILE keeps SQLite itself from choosing memory.
    sqlite3_exec(db,
                 "PRAGMA temp_store = FILE; PRAGMA cache_size = 5;"
                 "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
                 "INSERT INTO t SELECT hex(randomblob(100)) FROM n",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM t ORDER BY x", -1, &stmt, nullptr), SQLITE_OK);
    // The first row of an ORDER BY without an index appears only after the whole input has been
    // sorted. The files have to be counted between this step and the finalize, which closes them.
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const int files = open_files_under(tmp.path());
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return files;
  };
  EXPECT_GT(spilled_files(nullptr), 0);
  EXPECT_EQ(spilled_files(crypt_vfs_name()), 0);

  // Free the test's own string before the saved pointer replaces it; the other way round would
  // free the saved value and leak this one.
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = saved;
}

// Ends the process at once, as a crash would: nothing is closed, flushed or checkpointed.
[[noreturn]] void crash() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(98);
}

// Runs `child` in a forked process, which must end itself with crash() while its connections are
// still open.
void crash_after(const std::function<void()>& child) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A child that returns instead of crashing ends with status 99 and fails the check below.
    // _exit also keeps the forked copy from running the rest of the test program.
    child();
    ::_exit(99);
  }
  int status = 0;
  // Once the child has been reaped its file locks are gone with it, so the caller can open the
  // same database straight away.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "child ended with status " << WEXITSTATUS(status) << " signal " << WTERMSIG(status);
}

// For use in a forked child, where a failed gtest assertion would be recorded only in the child's
// memory. Exit status 3 reaches the parent instead, and crash_after reports it since the child did
// not die of SIGKILL.
void child_exec(Database& db, std::string_view sql) {
  if (!db.exec(sql)) ::_exit(3);
}

TEST(SqliteCrypt, CommittedTransactionsSurviveACrashThroughTheEncryptedLog) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  crash_after([&] {
    Database db = open_db(path);
    child_exec(db, "PRAGMA journal_mode = WAL");
    // Without this a commit could trigger a checkpoint and move pages into the database, and the
    // reopening below would no longer depend on the log alone.
    child_exec(db, "PRAGMA wal_autocheckpoint = 0");
    child_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    for (int i = 0; i < 20; ++i) child_exec(db, "INSERT INTO t(body) VALUES(hex(randomblob(500)))");
    child_exec(db, "BEGIN; INSERT INTO t(body) VALUES('never committed')");
    crash();
  });
  ASSERT_TRUE(std::filesystem::exists(dir / "db.sqlite-wal"));
  Database db = open_db(path);
  // Twenty inserts committed by themselves; the one inside the open BEGIN left no commit frame and
  // must not be counted.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM t"), "20");
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
}

// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> folder_bytes(const std::filesystem::path& dir) {
  // Comparing two of these maps detects an added or missing file as well as a changed byte.
  std::map<std::string, std::string> files;
  for (const auto& name : kovra::testing::file_names(dir)) files[name] = read_file(dir / name);
  return files;
}

TEST(SqliteCrypt, AWrongKeyChangesNothingOfAHotLogOrJournal) {
  // `companion` is the file the crash must leave beside the database; without it there would be
  // nothing to recover and the case would prove nothing. `query` and `answer` are what the right
  // key must find after the wrong one was refused.
  const struct {
    const char* why;
    const char* companion;
    std::function<void(Database&)> child;
    const char* query;
    const char* answer;
  } cases[] = {
      {"committed transactions only in the log", "db.sqlite-wal",
       [](Database& db) {
         child_exec(db, "PRAGMA journal_mode = WAL");
         child_exec(db, "PRAGMA wal_autocheckpoint = 0");
         for (int i = 0; i < 5; ++i) child_exec(db, "INSERT INTO t(body) VALUES('logged')");
       },
       "SELECT count(*) FROM t WHERE body = 'logged'", "5"},
      {"a transaction cut short with a hot journal", "db.sqlite-journal",
       [](Database& db) {
         // A one-page cache pushes changed pages into the database before a commit that never
         // comes. The database is then half changed, and only the journal can bring back the 60
         // original rows.
         child_exec(db, "PRAGMA cache_size = 1");
         child_exec(db, "BEGIN; UPDATE t SET body = 'uncommitted'; DELETE FROM t WHERE id > 30");
       },
       "SELECT count(*) FROM t WHERE body LIKE 'row %'", "60"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "db.sqlite";
    make_small_db(path);
    crash_after([&] {
      Database db = open_db(path);
      c.child(db);
      crash();
    });
    const auto before = folder_bytes(dir.path());
    ASSERT_TRUE(before.contains(c.companion)) << c.why;
    {
      Database wrong = open_db(path, kOtherKey);
      EXPECT_EQ(text_of(wrong, "SELECT count(*) FROM t"), "error: file is not a database") << c.why;
      // A change of journal mode would rewrite the database header, so this statement tries a
      // write under the wrong key and not just a read.
      EXPECT_EQ(text_of(wrong, "PRAGMA journal_mode = WAL"), "error: file is not a database") << c.why;
    }
    EXPECT_TRUE(folder_bytes(dir.path()) == before) << c.why;
    // Recovery still has to work now, which shows that the refused connection neither used up nor
    // reset the log or journal.
    Database db = open_db(path);
    EXPECT_EQ(text_of(db, c.query), c.answer) << c.why;
    EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok") << c.why;
  }
}

TEST(SqliteCrypt, ATornFirstPageIsRestoredFromTheHotJournalUnderTheRightKeyOnly) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  make_small_db(path);
  crash_after([&] {
    Database db = open_db(path);
    child_exec(db, "PRAGMA cache_size = 1");
    child_exec(db, "BEGIN; UPDATE t SET body = 'uncommitted ' || id; DELETE FROM t WHERE id > 30");
    crash();
  });
  // As if the crash had torn the write of page 1 (its content, not its salt).
  std::string bytes = read_file(path);
  // Bytes 100 to 199 lie after the 16-byte salt, so the key is still derived from the same salt,
  // but page 1 no longer authenticates even under the right key.
  for (int i = 100; i < 200; ++i) bytes[static_cast<std::size_t>(i)] = '\0';
  write_file(path, bytes);
  const auto before = folder_bytes(dir.path());
  {
    Database wrong = open_db(path, kOtherKey);
    EXPECT_EQ(text_of(wrong, "SELECT count(*) FROM t"), "error: file is not a database");
  }
  EXPECT_TRUE(folder_bytes(dir.path()) == before);
  Database db = open_db(path);
  // Page 1 cannot vouch for the key here, yet the right key must still lead to the rollback: the
  // 60 original rows return, including those deleted in the cut-off transaction.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM t WHERE body LIKE 'row %'"), "60");
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
}

TEST(SqliteCrypt, ATransactionThatRewroteItsOwnFramesSurvivesACrash) {
  // A cache too small for the transaction spills pages into the log before the commit; pages
  // changed again are rewritten in place, and SQLite rewrites the checksums of the frames from
  // there on before the commit frame.
  TempDir dir;
  const auto path = dir / "db.sqlite";
  make_small_db(path);
  crash_after([&] {
    Database db = open_db(path);
    child_exec(db, "PRAGMA journal_mode = WAL");
    child_exec(db, "PRAGMA wal_autocheckpoint = 0");
    child_exec(db, "PRAGMA cache_size = 2");
    child_exec(db, "BEGIN");
    child_exec(db, "UPDATE t SET body = 'first ' || body");
    child_exec(db, "UPDATE t SET body = 'second ' || body WHERE id % 2 = 0");
    child_exec(db, "INSERT INTO t(body) SELECT 'more ' || hex(randomblob(200)) FROM t");
    child_exec(db, "COMMIT");
    crash();
  });
  Database db = open_db(path);
  // Of 60 rows the 30 with odd ids keep "first row", the 30 with even ids become "second first
  // row", and the INSERT adds one "more" row for each of the 60.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM t WHERE body LIKE 'first row %'"), "30");
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM t WHERE body LIKE 'second first row %'"), "30");
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM t WHERE body LIKE 'more %'"), "60");
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
}

TEST(SqliteCrypt, AFrameThatDoesNotAuthenticateEndsTheLogOnRecovery) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  crash_after([&] {
    Database db = open_db(path);
    child_exec(db, "PRAGMA journal_mode = WAL");
    child_exec(db, "PRAGMA wal_autocheckpoint = 0");
    child_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    for (int i = 0; i < 10; ++i) child_exec(db, "INSERT INTO t(body) VALUES(hex(randomblob(50)))");
    crash();
  });
  // A torn write or an alteration in the last frame (the last transaction's commit frame).
  const auto wal = dir / "db.sqlite-wal";
  std::string bytes = read_file(wal);
  // A log is a 32-byte header followed by frames of 24 header bytes and one page, 4120 together. A
  // log of 49472 bytes gives (49472 - 32) / 4120 = 12 frames.
  const std::size_t frames = (bytes.size() - 32) / (24 + kPage);
  ASSERT_GE(frames, 10u);
  // Skips the log header, the earlier frames and this frame's own header, then alters byte 1000 of
  // its page.
  bytes[32 + (frames - 1) * (24 + kPage) + 24 + 1000] ^= 0x20;
  write_file(wal, bytes);

  Database db = open_db(path);
  // Recovery stops before the altered frame, which takes the tenth insert's commit with it. The
  // nine transactions before it are complete and stay.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM t"), "9");
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
}

TEST(SqliteCrypt, ACheckpointRefusesAnAlteredFrameAndLeavesTheDatabaseAsItWas) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  const auto wal = dir / "db.sqlite-wal";
  Database db = open_db(path);
  exec_ok(db, "PRAGMA journal_mode = WAL");
  exec_ok(db, "PRAGMA wal_autocheckpoint = 0");
  exec_ok(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
  // Moves the new table into the database file and empties the log, so that the thirty inserts
  // that follow exist only in the log when database_before is read.
  exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  for (int i = 0; i < 30; ++i) exec_ok(db, "INSERT INTO t(body) VALUES(hex(randomblob(500)))");
  const std::string database_before = read_file(path);
  // Altered after the log was read in, before the checkpoint would move it into the database.
  std::string bytes = read_file(wal);
  const std::size_t frames = (bytes.size() - 32) / (24 + kPage);
  bytes[32 + (frames - 1) * (24 + kPage) + 24 + 2000] ^= 0x04;
  write_file(wal, bytes);

  auto checkpoint = db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().message, "database disk image is malformed");
  // No page may have been copied, not even from the frames that are still sound: a database
  // holding part of the log would belong to no committed state.
  EXPECT_EQ(read_file(path), database_before);
  // The log must not be truncated after the refusal either, since it still holds the only copy of
  // the inserts.
  EXPECT_EQ(read_file(wal), bytes);
}

TEST(SqliteCrypt, ACheckpointOfALogLongerThanOneIndexRegionCopiesEveryPage) {
  // The log index keeps 4062 frames in its first region and 4096 in each later one.
  TempDir dir;
  const auto path = dir / "db.sqlite";
  Database db = open_db(path);
  exec_ok(db, "PRAGMA journal_mode = WAL");
  exec_ok(db, "PRAGMA wal_autocheckpoint = 0");
  exec_ok(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB)");
  // A 3000-byte body leaves no room for a second one in a page's 4016 content bytes, so 4500 rows
  // need at least 4500 pages and the log runs past the first region's 4062 frames.
  exec_ok(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4500) "
              "INSERT INTO t(body) SELECT randomblob(3000) FROM n");
  // Makes sure that the log really reaches into the second region; 4200 is above 4062 with some
  // margin.
  ASSERT_GT(std::filesystem::file_size(dir / "db.sqlite-wal"), 4200u * (24 + kPage));
  exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(std::filesystem::file_size(dir / "db.sqlite-wal"), 0u);
  ASSERT_TRUE(db.close());
  Database reopened = open_db(path);
  // The answer is only the count, the first column. The integrity check that follows covers the
  // pages themselves.
  EXPECT_EQ(text_of(reopened, "SELECT count(*), sum(length(body)) FROM t"), "4500");
  EXPECT_EQ(text_of(reopened, "PRAGMA integrity_check"), "ok");
}

TEST(SqliteCrypt, CheckpointedPagesKeepTheFormat) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  Database db = open_db(path);
  exec_ok(db, "PRAGMA journal_mode = WAL");
  exec_ok(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
  // Enough for several automatic checkpoints while the connection stays open.
  for (int i = 0; i < 40; ++i) {
    exec_ok(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100) "
                "INSERT INTO t(body) SELECT hex(randomblob(200)) FROM n");
  }
  exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  // A second connection has a cache of its own and must decrypt the checkpointed pages from the
  // file, while the first could answer from memory.
  Database other = open_db(path);
  EXPECT_EQ(text_of(other, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text_of(other, "SELECT count(*) FROM t"), "4000");
}

TEST(SqliteCrypt, SectorSizedLogAndJournalWritesWithoutPowersafeOverwrite) {
  // Without powersafe overwrite, SQLite pads the log to sector boundaries and splits page writes
  // at the sync point, and journal headers fill whole sectors.
  TempDir dir;
  // psow is a parameter SQLite reads from a URI file name, so the path is given in the file: form.
  // The later opens use the same URI, so recovery also runs without powersafe overwrite.
  const std::string uri = "file:" + (dir / "db.sqlite").string() + "?psow=0";
  crash_after([&] {
    Database db = open_db(uri);
    child_exec(db, "PRAGMA journal_mode = WAL");
    child_exec(db, "PRAGMA wal_autocheckpoint = 0");
    // FULL syncs the log at each commit, and the padding to a sector boundary is done for that
    // sync.
    child_exec(db, "PRAGMA synchronous = FULL");
    child_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    for (int i = 0; i < 25; ++i) child_exec(db, "INSERT INTO t(body) VALUES(hex(randomblob(700)))");
    crash();
  });
  {
    Database db = open_db(uri);
    EXPECT_EQ(text_of(db, "SELECT count(*) FROM t"), "25");
    EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
    // Leaves WAL mode, so that the second crash goes through the rollback journal.
    exec_ok(db, "PRAGMA journal_mode = DELETE");
  }
  crash_after([&] {
    Database db = open_db(uri);
    child_exec(db, "PRAGMA cache_size = 1");
    child_exec(db, "BEGIN; UPDATE t SET body = 'uncommitted'; DELETE FROM t WHERE id > 10");
    crash();
  });
  Database db = open_db(uri);
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM t WHERE body <> 'uncommitted'"), "25");
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
}

TEST(SqliteCrypt, HotJournalIsRolledBackThroughTheEncryptedJournal) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  make_small_db(path);
  // All bodies joined into one string, so the later comparison covers contents and order, not just
  // a count. The connection closes when the lambda returns, before the fork: SQLite connections
  // must not be carried into a child process.
  const std::string before = [&] {
    Database db = open_db(path);
    return text_of(db, "SELECT group_concat(body, ',') FROM t");
  }();
  crash_after([&] {
    Database db = open_db(path);
    // A cache this small spills changed pages into the database before the commit.
    child_exec(db, "PRAGMA cache_size = 1");
    child_exec(db, "BEGIN; UPDATE t SET body = 'uncommitted ' || hex(randomblob(100)); DELETE FROM t WHERE id > 30");
    crash();
  });
  ASSERT_TRUE(std::filesystem::exists(dir / "db.sqlite-journal"));
  Database db = open_db(path);
  EXPECT_EQ(text_of(db, "SELECT group_concat(body, ',') FROM t"), before);
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
}

TEST(SqliteCrypt, FeaturesTheStoresUseWorkOnEncryptedDatabases) {
  TempDir dir;
  Database db = open_db(dir / "db.sqlite");
  exec_ok(db, "PRAGMA journal_mode = WAL");
  exec_ok(db, "CREATE VIRTUAL TABLE words USING fts5(body, tokenize = 'trigram')");
  exec_ok(db, "CREATE VIRTUAL TABLE names USING fts5(body, tokenize = \"unicode61 remove_diacritics 2\")");
  exec_ok(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, doc TEXT)");
  exec_ok(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
              "INSERT INTO t(doc) SELECT json_object('i', i, 'pad', hex(randomblob(200))) FROM n");
  exec_ok(db, "INSERT INTO words SELECT 'alpha ' || id || ' omega' FROM t");
  exec_ok(db, "INSERT INTO names VALUES('Nguyễn Văn Đức')");
  // The trigram index finds substrings, here ids that begin with 12: 12 itself, 120 to 129 and
  // 1200 to 1299, so 1 + 10 + 100 = 111.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM words WHERE words MATCH '\"ha 12\"'"), "111");
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM names WHERE names MATCH 'nguyen'"), "1");
  // The row numbers 1 to 3000 add up to 3000 * 3001 / 2 = 4501500.
  EXPECT_EQ(text_of(db, "SELECT sum(r) FROM (SELECT row_number() OVER (ORDER BY id) AS r FROM t)"), "4501500");
  EXPECT_EQ(text_of(db, "SELECT json_extract(doc, '$.i') FROM t WHERE id = 77"), "77");
  // Removes 1000 of the 3000 rows and so leaves free pages for VACUUM to drop. The full-text table
  // keeps its 3000 rows, which is why the copy is expected to hold 2000 in one and 3000 in the
  // other.
  exec_ok(db, "DELETE FROM t WHERE id % 3 = 0");
  exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  exec_ok(db, "VACUUM");
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");

  // The online backup into another keyed database.
  Database copy = open_db(dir / "copy.sqlite");
  // The backup works on pages beneath the SQL layer: they are read through one keyed connection
  // and written through the other. A step of -1 copies everything at once, and finish must be
  // called to release the backup before either database can close.
  sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", db.handle(), "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
  EXPECT_EQ(text_of(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text_of(copy, "SELECT count(*) FROM t"), "2000");
  ASSERT_TRUE(copy.close());
  ASSERT_TRUE(db.close());

  Database reopened = open_db(dir / "copy.sqlite");
  EXPECT_EQ(text_of(reopened, "SELECT count(*) FROM words WHERE words MATCH 'omega'"), "3000");
}

// ---- Compatibility with an independent implementation of the format ----

std::string python_tool(const std::string& verb, const std::vector<std::filesystem::path>& files, int* status) {
  // Runs the script with the verb, the test key and then the files in the order given. Paths stand
  // in single quotes, so they must not contain one. Error output is merged into the returned text,
  // which lets a test print it or compare it with "".
  std::string command = "/usr/bin/python3 '" + std::string(KOVRA_SOURCE_DIR) + "/tests/base/tools/sqlcipher4.py' " +
                        verb + " " + std::string(kTestKey);
  for (const auto& file : files) command += " '" + file.string() + "'";
  return kovra::testing::run_command(command + " 2>&1", status);
}

std::string python_tool(const std::string& verb, const std::filesystem::path& in, const std::filesystem::path& out,
                        int* status) {
  return python_tool(verb, std::vector<std::filesystem::path>{in, out}, status);
}

// The answer of the sqlite3 shell to `sql` on a plain database.
std::string shell(const std::filesystem::path& plain, const std::string& sql) {
  // The SQL is placed in double quotes on a shell command line, so it may contain single quotes
  // but no double quotes, dollar signs or backticks.
  return kovra::testing::run_command("sqlite3 '" + plain.string() + "' \"" + sql + "\" 2>&1");
}

TEST(SqliteCrypt, AnIndependentReaderDecryptsOurFiles) {
  TempDir dir;
  const auto path = dir / "ours.sqlite";
  {
    Database db = open_db(path);
    exec_ok(db, "PRAGMA journal_mode = WAL");
    exec_ok(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    exec_ok(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
                "INSERT INTO t(body) SELECT 'body ' || i || ' ' || hex(randomblob(100)) FROM n");
    exec_ok(db, "CREATE INDEX t_body ON t(body)");
  }
  int status = -1;
  // Only the main file is handed over. The block above has closed the connection, and with it
  // SQLite has moved the log into that file.
  const std::string output = python_tool("decrypt", path, dir / "plain.sqlite", &status);
  ASSERT_EQ(status, 0) << output;
  const std::string answer = kovra::testing::run_command(
      "sqlite3 '" + (dir / "plain.sqlite").string() +
          "' 'PRAGMA integrity_check; SELECT count(*), min(substr(body, 1, 7)) FROM t;' 2>&1",
      &status);
  EXPECT_EQ(status, 0);
  // "body 1 " with its trailing space is the smallest prefix because a space sorts before the
  // digits, ahead of "body 10".
  EXPECT_EQ(answer, "ok\n500|body 1 \n");

  // The reader refuses a page that does not authenticate.
  std::string bytes = read_file(path);
  // Five whole pages are skipped, so this is byte 77 of the sixth page, the number the reader's
  // message has to name.
  bytes[5 * kPage + 77] ^= 0x01;
  write_file(dir / "altered.sqlite", bytes);
  const std::string refused = python_tool("decrypt", dir / "altered.sqlite", dir / "x.sqlite", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(refused.find("page 6 does not authenticate"), std::string::npos) << refused;
}

TEST(SqliteCrypt, WeOpenFilesTheIndependentWriterEncrypts) {
  TempDir dir;
  const auto plain = dir / "plain.sqlite";
  {
    // A plain database in the page layout of the format, through the default VFS.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(plain.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    // The reserved bytes must be requested before the first table is created, because the page
    // layout is fixed once the database has content. The writer needs that room in each page for
    // the IV and HMAC.
    int reserve = kCipherReserveBytes;
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400) "
                           "INSERT INTO t(body) SELECT 'theirs ' || i || ' ' || hex(randomblob(120)) FROM n;"
                           "CREATE INDEX t_body ON t(body);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  int status = -1;
  const std::string output = python_tool("encrypt", plain, dir / "theirs.sqlite", &status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(read_file(dir / "theirs.sqlite").find("theirs 1"), std::string::npos);

  Database db = open_db(dir / "theirs.sqlite");
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM t WHERE body LIKE 'theirs %'"), "400");
  // And we keep writing it in the same format.
  exec_ok(db, "PRAGMA journal_mode = WAL");
  exec_ok(db, "INSERT INTO t(body) VALUES('added by us')");
  ASSERT_TRUE(db.close());
  // The tool prints nothing when it succeeds, so comparing with "" also shows its message if it
  // fails.
  ASSERT_EQ(python_tool("decrypt", dir / "theirs.sqlite", dir / "again.sqlite", &status), "");
  // The 400 rows of the other writer have ids 1 to 400, so the added row is number 401.
  EXPECT_EQ(kovra::testing::run_command(
                "sqlite3 '" + (dir / "again.sqlite").string() + "' \"SELECT id FROM t WHERE body = 'added by us'\""),
            "401\n");
}

TEST(SqliteCrypt, AnIndependentCheckpointTakesOverTheLogWeLeftInACrash) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  make_small_db(path);
  crash_after([&] {
    Database db = open_db(path);
    child_exec(db, "PRAGMA journal_mode = WAL");
    child_exec(db, "PRAGMA wal_autocheckpoint = 0");
    for (int i = 0; i < 40; ++i) child_exec(db, "INSERT INTO t(body) VALUES('logged ' || hex(randomblob(300)))");
    child_exec(db, "BEGIN; INSERT INTO t(body) VALUES('never committed')");
    crash();
  });
  int status = -1;
  const std::string applied = python_tool("wal-apply", {path, dir / "db.sqlite-wal"}, &status);
  ASSERT_EQ(status, 0) << applied;
  // The tool's count equals the forty inserts that committed by themselves; the transaction left
  // open adds nothing to it.
  EXPECT_EQ(applied, "40\n");
  ASSERT_EQ(python_tool("decrypt", path, dir / "plain.sqlite", &status), "");
  EXPECT_EQ(shell(dir / "plain.sqlite", "PRAGMA integrity_check; SELECT count(*) FROM t WHERE body LIKE 'logged %'"),
            "ok\n40\n");
}

TEST(SqliteCrypt, WeRecoverALogTheIndependentWriterLeft) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  make_small_db(path);
  int status = -1;
  ASSERT_EQ(python_tool("decrypt", path, dir / "plain.sqlite", &status), "");
  // Doubles the plain copy from 60 to 120 rows. The encrypted file still has 60, so the difference
  // between the two is what the log has to carry.
  ASSERT_EQ(shell(dir / "plain.sqlite", "INSERT INTO t(body) SELECT 'theirs ' || body FROM t; SELECT count(*) FROM t"),
            "120\n");
  // Given the encrypted database, the plain target state and the name of the log to write. The log
  // gets the name SQLite looks for beside db.sqlite, so opening the database is enough to recover
  // it.
  const std::string written = python_tool("wal-write", {path, dir / "plain.sqlite", dir / "db.sqlite-wal"}, &status);
  ASSERT_EQ(status, 0) << written;

  Database db = open_db(path);
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM t WHERE body LIKE 'theirs row %'"), "60");
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
  // Until now the new rows were only in the log. The checkpoint moves pages written by the other
  // implementation into our file, which its reader then has to decrypt again.
  exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(db.close());
  ASSERT_EQ(python_tool("decrypt", path, dir / "again.sqlite", &status), "");
  EXPECT_EQ(shell(dir / "again.sqlite", "SELECT count(*) FROM t"), "120\n");
}

TEST(SqliteCrypt, AnIndependentRollbackTakesOverTheJournalWeLeftInACrash) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  make_small_db(path);
  int status = -1;
  ASSERT_EQ(python_tool("decrypt", path, dir / "before.sqlite", &status), "");
  const std::string query = "SELECT group_concat(body, ',') FROM t";
  // Taken from a decrypted copy before the crash, so both sides of the final comparison come from
  // the independent tool and the sqlite3 shell.
  const std::string before = shell(dir / "before.sqlite", query);
  crash_after([&] {
    Database db = open_db(path);
    child_exec(db, "PRAGMA cache_size = 1");
    child_exec(db, "BEGIN; UPDATE t SET body = 'uncommitted ' || hex(randomblob(100)); DELETE FROM t WHERE id > 30");
    crash();
  });
  const std::string restored = python_tool("journal-rollback", {path, dir / "db.sqlite-journal"}, &status);
  ASSERT_EQ(status, 0) << restored;
  // An answer of 0 would mean that the journal had nothing to put back, and the comparison below
  // would then pass without testing a rollback.
  EXPECT_NE(restored, "0\n");
  ASSERT_EQ(python_tool("decrypt", path, dir / "after.sqlite", &status), "");
  EXPECT_EQ(shell(dir / "after.sqlite", query), before);
  EXPECT_EQ(shell(dir / "after.sqlite", "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace kovra::sqlite
