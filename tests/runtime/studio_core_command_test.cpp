// The core's command line as data: the whole argument list of a worker core byte for byte, a
// native core's shorter form, and the paths that must never reach the profile.

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/studios/core_command.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using studio_contract::ConnectionDecl;
using studio_contract::Inject;
using studio_contract::StudioStore;
using studio_contract::StudioStoreKind;

// One byte is enough, since these tests compare the built command and never run the file.
void place_file(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// An install laid out under one canonical root: package, data, a worker, two granted folders.
struct Layout {
  // Declared first because the paths below are initialised from it in order, and destroyed last,
  // so the folder outlives them.
  store::testing::TempDir dir;
  // The temporary folder may itself sit behind a symlink. The command carries resolved paths, so
  // the expected strings have to start from the resolved root as well.
  std::string root = fs::canonical(dir.path()).string();
  fs::path package = fs::path(root) / "S" / "p";
  fs::path data = fs::path(root) / "S" / "d";
  fs::path worker = fs::path(root) / "W" / "kovra-studio-worker";

  Layout() {
    place_file(package / "core" / "main.js");
    place_file(package / "bin" / "core");
    fs::create_directories(data);
    place_file(worker);
    fs::create_directories(fs::path(root) / "Notes");
    fs::create_directories(fs::path(root) / "Photos");
  }

  // The smallest valid launch: no worker, stores, folders or connections. Each test changes the
  // fields it is about and leaves the rest alone.
  CoreLaunch native() const {
    CoreLaunch out;
    out.install_id = "i-1";
    out.package_dir = package;
    out.data_dir = data;
    out.entry = "bin/core";
    return out;
  }

  // The literals of every parent of the root, in byte order: what precedes the layout's own.
  std::string root_ancestors() const {
    std::vector<std::string> parents;
    // Starts at the parent, since the root itself is written out by the caller. The parent of "/"
    // is "/" again, so without the break the loop would not end. For a root of /a/b/c the result
    // is the literals of "/", "/a" and "/a/b", each followed by a space.
    for (fs::path at = fs::path(root).parent_path();; at = at.parent_path()) {
      parents.insert(parents.begin(), at.string());
      if (at == "/") break;
    }
    std::string out;
    for (const auto& parent : parents) out += "(literal \"" + parent + "\") ";
    return out;
  }
};

TEST(StudioCoreCommand, WorkerCoreCommandIsByteExact) {
  Layout l;
  CoreLaunch launch = l.native();
  launch.entry = "core/main.js";
  launch.worker = l.worker;
  launch.role = CoreRole::check;
  // The kind decides the path under the data folder: the sqlite store becomes stores/notes.sqlite
  // and the folder store becomes stores/files.
  launch.stores = {StudioStore{"notes", StudioStoreKind::sqlite, std::nullopt},
                   StudioStore{"files", StudioStoreKind::folder, std::nullopt}};
  // The trailing "." checks that a grant is resolved before use, since both the profile and the
  // variable must say /Notes. The flag turns into read_write or read in the variable, and into a
  // rule with or without file-write* in the profile. A folder may share the key "notes" with a
  // store, as they travel in separate variables.
  launch.folders = {{"notes", fs::path(l.root) / "Notes" / ".", true}, {"photos", fs::path(l.root) / "Photos", false}};
  ConnectionDecl::Oauth2 drive;
  drive.key = "drive";
  // One connection of each kind. Only the keys reach the core, as ["x","drive"]; the host and the
  // query name appear nowhere in the expected arguments.
  launch.connections = {ConnectionDecl{ConnectionDecl::ApiKey{"x", {}, {}, {"a.example"}, Inject{Inject::Query{"k"}}}},
                        ConnectionDecl{drive}};
  auto command = core_command(launch);
  ASSERT_TRUE(command) << command.error().message;

  const std::string r = l.root;
  const std::string exe = r + "/W/kovra-studio-worker";
  // Everything is denied first, so each later line is something the core is granted. The metadata
  // line lists every parent of the package, data folder and worker once, from "/" down: S is the
  // parent of two of them and still appears a single time. There is no line feed after the last
  // rule.
  const std::string profile =
      "(version 1)\n"
      "(deny default)\n"
      "(allow process-fork)\n"
      "(allow signal (target self))\n"
      "(allow process-exec (literal \"/usr/bin/env\") (literal \"" +
      exe +
      "\"))\n"
      "(allow sysctl-read)\n"
      "(allow file-read-metadata " +
      l.root_ancestors() + "(literal \"" + r + "\") (literal \"" + r + "/S\") (literal \"" + r +
      "/W\"))\n"
      "(allow mach-lookup (global-name \"com.apple.system.opendirectoryd.libinfo\"))\n"
      "(allow file-read* (literal \"/\") (literal \"/usr/bin/env\") (subpath \"/usr/lib\") (subpath \"/System\") "
      "(subpath \"/private/var/db/timezone\") (subpath \"/dev\") (literal \"/private/etc/localtime\") (subpath \"" +
      r + "/S/p\") (literal \"" + exe +
      "\"))\n"
      "(allow file-read* (subpath \"/Library/Apple/usr/libexec/oah\") (subpath \"/usr/libexec/rosetta\"))\n"
      "(allow file-read* file-write* (subpath \"" +
      r +
      "/S/d\") (literal \"/dev/null\"))\n"
      "(allow file-read* file-write* (subpath \"" +
      r +
      "/Notes\"))\n"
      "(allow file-read* (subpath \"" +
      r + "/Photos\"))";
  // The -i clears the inherited environment, so the core sees just the variables listed here, with
  // HOME pointing at its data folder. The order is part of the contract. The worker comes after
  // the variables, then --check from the role, then the resolved script.
  const std::vector<std::string> expected = {"-p",
                                             profile,
                                             "/usr/bin/env",
                                             "-i",
                                             "HOME=" + r + "/S/d",
                                             "PATH=/usr/bin:/bin",
                                             "LANG=en_US.UTF-8",
                                             "KOVRA_STUDIO_PACKAGE=" + r + "/S/p",
                                             "KOVRA_STUDIO_DATA=" + r + "/S/d",
                                             "KOVRA_STUDIO_INSTALL=i-1",
                                             "KOVRA_STUDIO_STORES={\"notes\":{\"kind\":\"sqlite\",\"path\":\"" + r +
                                                 "/S/d/stores/notes.sqlite\"},\"files\":{\"kind\":"
                                                 "\"folder\",\"path\":\"" +
                                                 r + "/S/d/stores/files\"}}",
                                             "KOVRA_STUDIO_FOLDERS={\"notes\":{\"path\":\"" + r +
                                                 "/Notes\",\"access\":\"read_write\"},\"photos\":{\"path\":\"" + r +
                                                 "/Photos\",\"access\":\"read\"}}",
                                             "KOVRA_STUDIO_CONNECTIONS=[\"x\",\"drive\"]",
                                             exe,
                                             "--check",
                                             r + "/S/p/core/main.js"};
  EXPECT_EQ(command->program, "/usr/bin/sandbox-exec");
  EXPECT_EQ(command->args, expected);
}

TEST(StudioCoreCommand, NativeCoreRunsItsEntryWithoutCheckAndEmptyValues) {
  Layout l;
  CoreLaunch launch = l.native();
  // The same role that gives a worker its --check must add nothing here, since a native core is
  // started by its entry alone.
  launch.role = CoreRole::check;
  auto command = core_command(launch);
  ASSERT_TRUE(command) << command.error().message;
  const auto& args = command->args;
  // Thirteen fixed arguments, from -p to the connections variable, plus the entry. This has to
  // stop the test, as the indexes below rely on it.
  ASSERT_EQ(args.size(), 14u);
  const std::string entry = l.root + "/S/p/bin/core";
  EXPECT_EQ(args.back(), entry);
  EXPECT_EQ(args[12], "KOVRA_STUDIO_CONNECTIONS=[]");
  EXPECT_EQ(args[11], "KOVRA_STUDIO_FOLDERS={}");
  EXPECT_EQ(args[10], "KOVRA_STUDIO_STORES={}");
  // With no folders granted, the profile ends at the rule for the data folder.
  EXPECT_TRUE(args[1].ends_with("(literal \"/dev/null\"))")) << args[1];
  // Without a worker, the package's own entry is the one program allowed besides env.
  EXPECT_NE(args[1].find("(allow process-exec (literal \"/usr/bin/env\") (literal \"" + entry + "\"))"),
            std::string::npos);
  // The package's own folders are walked like any other parent, each once.
  EXPECT_NE(args[1].find("(literal \"" + l.root + "/S\") (literal \"" + l.root + "/S/p\") (literal \"" + l.root +
                         "/S/p/bin\"))"),
            std::string::npos)
      << args[1];
}

TEST(StudioCoreCommand, PathsThatCannotBeTrustedAreRefused) {
  Layout l;
  // The link lies in the package and its target exists, so the refusal comes from where it leads.
  fs::create_symlink(fs::path(l.root) / "W" / "kovra-studio-worker", l.package / "escape.js");
  // Created on disk so that the quote in its name is the cause of the refusal, not a missing
  // folder.
  const fs::path quoted = fs::path(l.root) / "da\"ta";
  fs::create_directories(quoted);
  struct Row {
    std::string name;
    std::function<void(CoreLaunch&)> change;
    bool paths_invalid;  // else the system's own error
  };
  // The entry walking up would land on the real bin/core inside the package, yet it is refused for
  // how it is written. The missing paths are well formed, so they must surface a different error
  // from the invalid ones.
  const std::vector<Row> rows = {
      {"relative package folder", [](CoreLaunch& c) { c.package_dir = "pkg"; }, true},
      {"empty data folder", [](CoreLaunch& c) { c.data_dir = ""; }, true},
      {"entry walking up", [](CoreLaunch& c) { c.entry = "core/../bin/core"; }, true},
      {"absolute entry", [](CoreLaunch& c) { c.entry = "/main.js"; }, true},
      {"entry linked outside", [](CoreLaunch& c) { c.entry = "escape.js"; }, true},
      {"entry is the package", [](CoreLaunch& c) { c.entry = "."; }, true},
      {"data folder holding a quote", [&](CoreLaunch& c) { c.data_dir = quoted; }, true},
      {"granted folder holding a quote", [&](CoreLaunch& c) { c.folders = {{"f", quoted, false}}; }, true},
      {"missing data folder", [&](CoreLaunch& c) { c.data_dir = fs::path(l.root) / "gone"; }, false},
      {"missing granted folder", [&](CoreLaunch& c) { c.folders = {{"f", fs::path(l.root) / "gone", true}}; }, false},
      {"missing entry", [](CoreLaunch& c) { c.entry = "bin/none"; }, false},
      {"missing worker", [&](CoreLaunch& c) { c.worker = fs::path(l.root) / "none"; }, false},
  };
  // Each row starts from a fresh valid launch, so its one change is the only possible cause.
  for (const auto& row : rows) {
    CoreLaunch launch = l.native();
    row.change(launch);
    auto command = core_command(launch);
    ASSERT_FALSE(command) << row.name;
    if (row.paths_invalid) {
      EXPECT_EQ(command.error().message, "studio_core_paths_invalid") << row.name;
    } else {
      EXPECT_NE(command.error().code, "studio_core_paths_invalid") << row.name;
    }
  }
}

TEST(StudioCoreCommand, QuotingRefusesWhatItWouldHaveToEscape) {
  // The explicit length keeps the NUL and what follows it; from the bare literal the string would
  // end at "a".
  for (const std::string& bad : {std::string("a\0b", 3), std::string("a\nb"), std::string("a\rb"), std::string("a\"b"),
                                std::string("a\\b")}) {
    auto quoted = quote_profile_path(bad);
    ASSERT_FALSE(quoted) << bad;
    EXPECT_EQ(quoted.error().message, "studio_core_paths_invalid");
  }
  // Spaces, parentheses and letters outside ASCII need no escaping between quotes and come through
  // byte for byte.
  EXPECT_EQ(quote_profile_path("/Volumes/Ổ đĩa (1)/x y").value(), "\"/Volumes/Ổ đĩa (1)/x y\"");
  store::testing::TempDir dir;
  // A lone byte E9 is not valid UTF-8. The folder is created so that the refusal is about the name
  // and not its absence.
  const fs::path latin1 = dir.path() / "caf\xe9";
  fs::create_directories(latin1);
  EXPECT_EQ(canonical_path(latin1).error().message, "studio_core_paths_invalid");
  EXPECT_NE(canonical_path(std::string("/a\0b", 4)).error().code, "studio_core_paths_invalid");
}

TEST(StudioCoreCommand, NoWorkerBesideThisProgramIsUnavailable) {
  // Holds only while no worker lies beside the test program itself.
  auto worker = worker_path();
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().message, "studio_worker_unavailable");
}

}  // namespace
}  // namespace kovra::runtime::studios
