#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::async {
namespace {


struct Tree {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();
};

TEST(CancellationToken, CancellationFlowsDownTheTreeOnly) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> act;
    bool root, child, grandchild, sibling;
  };
  const Case cases[] = {
      {"nothing", [](Tree&) {}, false, false, false, false},
      {"root", [](Tree& t) { t.root.cancel(); }, true, true, true, true},
      {"child", [](Tree& t) { t.child.cancel(); }, false, true, true, false},
      {"grandchild", [](Tree& t) { t.grandchild.cancel(); }, false, false, true, false},
      {"child twice, then root",
       [](Tree& t) {
         t.child.cancel();
         t.child.cancel();
         t.root.cancel();
       },
       true, true, true, true},
      {"a copy of the child", [](Tree& t) { CancellationToken(t.child).cancel(); }, false, true, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    c.act(t);
    EXPECT_EQ(t.root.is_cancelled(), c.root);
    EXPECT_EQ(t.child.is_cancelled(), c.child);
    EXPECT_EQ(t.grandchild.is_cancelled(), c.grandchild);
    EXPECT_EQ(t.sibling.is_cancelled(), c.sibling);
  }
}

TEST(CancellationToken, ChildOfACancelledTokenIsBornCancelled) {
  CancellationToken root;
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled());
  EXPECT_TRUE(root.child().child().is_cancelled());
}

TEST(CancellationToken, ChildOutlivesItsParentsHandles) {
  CancellationToken child;
  {
    CancellationToken root;
    child = root.child();
    root.cancel();
  }
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, CallbacksRunOnceAndOnlyWhileRegistered) {
  CancellationToken root;
  CancellationToken child = root.child();
  int on_root = 0, on_child = 0, dropped = 0;
  auto r1 = root.on_cancel([&] { ++on_root; });
  auto r2 = child.on_cancel([&] { ++on_child; });
  { auto r3 = child.on_cancel([&] { ++dropped; }); }
  child.cancel();
  root.cancel();
  root.cancel();
  EXPECT_EQ(on_root, 1);
  EXPECT_EQ(on_child, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto r4 = root.on_cancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

// Many threads cancel a parent and a child at once while others register; every callback runs
// exactly once and every child ends cancelled.
TEST(CancellationToken, ConcurrentCancelsAndChildCreation) {
  for (int i = 0; i < 200; ++i) {
    CancellationToken root;
    CancellationToken child = root.child();
    std::atomic<int> root_calls{0}, child_calls{0};
    auto r1 = root.on_cancel([&] { ++root_calls; });
    auto r2 = child.on_cancel([&] { ++child_calls; });
    std::vector<CancellationToken> made(4);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&, k] {
        made[k] = (k % 2 ? child : root).child();
        (k % 2 ? child : root).cancel();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(root_calls.load(), 1);
    EXPECT_EQ(child_calls.load(), 1);
    for (auto& m : made) EXPECT_TRUE(m.is_cancelled());
  }
}

Task<void> await_cancelled(CancellationToken token, std::shared_ptr<std::atomic<int>> woken) {
  co_await token.cancelled();
  ++*woken;
}

// Tasks waiting on tokens of a tree are all woken by one cancel from a plain thread, whether they
// started waiting before or after it.
TEST(CancellationToken, AwaitersWakeOnCancel) {
  Runtime runtime({.threads = 4});
  for (int i = 0; i < 300; ++i) {
    CancellationToken root;
    CancellationToken child = root.child();
    auto woken = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> handles;
    for (int k = 0; k < 3; ++k) {
      handles.push_back(spawn(runtime.executor(), await_cancelled(k == 0 ? root : child, woken)));
    }
    root.cancel();
    handles.push_back(spawn(runtime.executor(), await_cancelled(child.child(), woken)));
    for (auto& h : handles) EXPECT_TRUE(testing::wait_end(h).ok());
    EXPECT_EQ(woken->load(), 4);
  }
}

}  // namespace
}  // namespace kovra::async
