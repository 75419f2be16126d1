// The host function `keys`: the names the core's SDK is built from.

#include <gtest/gtest.h>

#include "kovra/studio_worker_host/core_bindings.hpp"

namespace kovra::studio_worker_host::testing {
namespace {

// Fills a CoreBindings by hand and compares the whole text of keys_call: stores and folders come
// out in byte order, connections in the order given ("z" before "a").
TEST(CoreBindingsTest, KeysNameStoresAndFoldersInByteOrder) {
  CoreBindings bindings;
  bindings.connections = {"z", "a"};
  bindings.folders["b"] = FolderBinding{"/x", true};
  bindings.folders["B"] = FolderBinding{"/y", false};
  // "B" is 0x42, "b" is 0x62 and this name starts with 0xC3, which gives the expected order B, b,
  // é.
  bindings.folders["\xC3\xA9"] = FolderBinding{"/z", false};
  ASSERT_TRUE(open_store(bindings.stores, "notes", "", nullptr));
  ASSERT_TRUE(open_store(bindings.stores, "Cache", "", nullptr));
  EXPECT_EQ(keys_call(bindings),
            "{\"stores\":[\"Cache\",\"notes\"],\"folders\":[\"B\",\"b\",\"\xC3\xA9\"],\"connections\":[\"z\",\"a\"]}");
}

}  // namespace
}  // namespace kovra::studio_worker_host::testing
