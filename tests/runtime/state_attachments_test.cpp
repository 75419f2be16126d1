// Attachments of user messages: the content decides the image type, and a special file attached
// by path never stalls the store.

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "kovra/runtime/store/message_attachments.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;

TEST(StateAttachments, TheContentDecidesTheImageType) {
  // Samples with zero bytes are given an explicit length, since a plain literal would end at the
  // first zero. The literal is split after \x18 because the "f" of "ftyp" is a hex digit and would
  // be read as part of the escape.
  const struct {
    std::string bytes;
    const char* mime;  // nullptr for none
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\nrest", 12), "image/png"},
      {"\xff\xd8\xff\xe0 named .png", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\0\x18" "ftypavif", 12), "image/avif"},
      {std::string("\0\0\0\x18" "ftypheic", 12), "image/heic"},
      {std::string("BM\0\0ftypmp41", 12), nullptr},  // a brand decides alone
      {"BM", "image/bmp"},
      {std::string("II*\0", 4), "image/tiff"},
      {"B", nullptr},
      {"plain text", nullptr},
  };
  for (const auto& c : cases) {
    const auto mime = message_attachments::sniff(c.bytes);
    EXPECT_EQ(mime, c.mime ? std::optional<std::string>(c.mime) : std::nullopt) << c.bytes;
  }
}

TEST(StateAttachments, RecordingStoresSizesOnceAndNeverWaitsOnSpecialFiles) {
  TempDir dir;
  // JPEG bytes under a .png name, 4 + 96 = 100 bytes long, so the stored row must say 100 and
  // image/jpeg.
  write_file(dir / "pic.png", std::string("\xff\xd8\xff\xe0", 4) + std::string(96, 'x'));
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would wait for a writer
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  exec_ok(db, "INSERT INTO conversations(id, title, created_at, updated_at) VALUES('c','t','t','t');"
              "INSERT INTO messages VALUES('m','c','user','x','t')");
  // Reading /dev/zero would never reach an end, just as the pipe would never deliver a first byte.
  const std::vector<Attachment> list = {{(dir / "pic.png").string(), "pic.png", "file"},
                                        {fifo.string(), "pipe", "file"},
                                        {"/dev/zero", "zero", "file"},
                                        {(dir / "missing").string(), "missing", "file"},
                                        {dir.path().string(), "folder", "directory"}};
  exec_ok(db, "BEGIN");
  ASSERT_TRUE(message_attachments::record(db, "m", "c", list, false));
  // The message already has its attachments, so this call succeeds but "other" must not show up in
  // the rows below.
  ASSERT_TRUE(message_attachments::record(db, "m", "c", {{"/other", "other", "file"}}, true));
  exec_ok(db, "COMMIT");
  // Special files get size 0, while a missing path and a folder get a null size.
  EXPECT_EQ(rows_of(db, "SELECT position, name, size, mime, origin FROM message_attachments ORDER BY position"),
            (Rows{"0|pic.png|100|image/jpeg|local", "1|pipe|0|<null>|local", "2|zero|0|<null>|local",
                  "3|missing|<null>|<null>|local", "4|folder|<null>|<null>|local"}));
  auto objects = message_attachments::for_message(db, "m");
  ASSERT_TRUE(objects);
  // Null size and type are left out of the object rather than written as null.
  EXPECT_EQ(json::to_string(objects->at(4)), R"({"path":")" + dir.path().string() +
                                                  R"(","name":"folder","kind":"directory"})");
}

}  // namespace
}  // namespace kovra::runtime::store
