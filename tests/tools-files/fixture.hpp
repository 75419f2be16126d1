#pragma once
// A scratch folder tree for files-tool tests: a granted root (with an outside sibling to escape
// to), helpers that build files, folders and links in it, and the call entry over a workspace.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/tools_files/execute.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools_files::testing {

namespace fs = std::filesystem;

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kovra-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = fs::canonical(tmpl);
    root_ = top_ / "root";
    outside_ = top_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    put(outside_ / "secret.txt", "secret\n");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(top_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(top_, ignored);
  }

  static void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Workspace open(bool full_access = false) {
    auto ws = Workspace::open_with_directory(root_.string(), full_access, std::nullopt);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
    return std::move(ws).value();
  }

  static json::Value args(std::string_view text) { return json::parse(text).value(); }

  // What the call answered: "ok", "rejected:<code>[:<detail>]" or the failure's message.
  static std::string outcome(const Result<json::Value>& out) {
    if (out) return "ok";
    if (auto r = agent_core::invocation::RejectedBeforeDispatch::from(out.error())) {
      std::string text = "rejected:" + r->code;
      if (r->evidence.is_object()) {
        if (const auto* d = r->evidence.get_object().if_contains("detail")) text += ":" + std::string(d->get_string());
      }
      return text;
    }
    return out.error().message;
  }

  // The call's result, or its error's message.
  static json::Value call(const Workspace& ws, std::string_view tool, std::string_view arguments) {
    auto out = execute(ws, tool, args(arguments));
    if (!out) return json::Value(out.error().message);
    return std::move(out).value();
  }

  // The rejection's code, or "" when the call did not fail with one.
  static std::string rejection_code(const Result<json::Value>& out) {
    if (out) return "";
    auto r = agent_core::invocation::RejectedBeforeDispatch::from(out.error());
    return r ? r->code : "";
  }

  // No staging file left anywhere in the tree.
  bool no_staging_files() const {
    for (const auto& e : fs::recursive_directory_iterator(top_)) {
      if (e.path().filename().string().rfind(".kovra-", 0) == 0) return false;
    }
    return true;
  }

  fs::path top_, root_, outside_;
};

}  // namespace kovra::tools_files::testing
