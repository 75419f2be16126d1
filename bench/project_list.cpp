// The project list over 10,000 projects on the encrypted state database: every page sorts on the
// payload's `last_opened_at` and filters on `archived` through json_extract, with no index, under
// the store's lock. The app asks for the first page at each start and on every search keystroke;
// a deep page shows the cost of the cursor's row-value comparison. Aim: under 50 ms a page.
//
// The Studio draft list over 100 drafts (20 when quick): the store's lock is held while each
// draft's project is read and its studio.json read from disk and checked by the manifest reader.
// Aim: under 50 ms for the list.

#include <string>

#include <benchmark/benchmark.h>

#include "../tests/runtime/store_lock.hpp"
#include "bench_support.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/drafts/draft_entries.hpp"
#include "kovra/runtime/drafts/draft_template.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/projects/project_list.hpp"
#include "kovra/runtime/store/project_records.hpp"
#include "kovra/runtime/store/studio_drafts.hpp"

namespace bench_project_list {
namespace {

using kovra::bench::check;
using kovra::bench::Folder;
using kovra::bench::kKey;

namespace program = kovra::runtime::program;
namespace projects = kovra::runtime::projects;
namespace store = kovra::runtime::store;
namespace json = kovra::json;

constexpr int kProjects = 10000;

std::string stamp(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "2026-01-01T00:%02d:%02d.%06d+00:00", (i / 60) % 60, i % 60, i);
  return text;
}

void fill(store::Store::Locked& guard) {
  check(static_cast<bool>(guard.connection().exec("BEGIN")), "begin");
  for (int i = 0; i < kProjects; ++i) {
    json::Object project;
    project["id"] = kovra::uuid::v4();
    project["name"] = "Project " + std::to_string(i);
    project["root"] = "/home/person/projects/p" + std::to_string(i);
    project["directory_identity"] = json::Object{{"device", 64768}, {"inode", 1000 + i}};
    project["revision"] = 1;
    project["instructions"] = std::string(200, 'i');
    project["archived"] = i % 10 == 0;
    project["created_at"] = stamp(i);
    project["updated_at"] = stamp(i);
    project["last_opened_at"] = stamp(i);
    check(static_cast<bool>(store::save_project(guard, json::Value(std::move(project)))), "save");
  }
  check(static_cast<bool>(guard.connection().exec("COMMIT")), "commit");
}

void BM_ProjectList(benchmark::State& state) {
  Folder folder;
  auto opened = program::open_state_database(folder.path() / "state.sqlite", kovra::crypto::SecretBuffer(kKey));
  check(static_cast<bool>(opened), "open");
  store::Store db(std::move(opened).value());
  auto guard = lock_for_test(db);
  fill(guard);
  // 0: the first page; 1: a search; 2: a page deep in the list.
  json::Object params;
  if (state.range(0) == 1) params["search"] = "PROJECT 99";
  if (state.range(0) == 2) {
    params["cursor"] = json::to_string(json::Value(json::Array{json::Value(stamp(300)), json::Value("")}));
  }
  const json::Value request(std::move(params));
  for (auto _ : state) {
    auto page = projects::list(guard, request);
    check(static_cast<bool>(page), "list");
    benchmark::DoNotOptimize(page);
  }
  state.counters["projects"] = kProjects;
}

BENCHMARK(BM_ProjectList)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Projects whose folders hold the starter draft, each with its draft row.
void fill_drafts(store::Store::Locked& guard, const std::filesystem::path& parent, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string id = kovra::uuid::v4();
    const auto root = parent / ("draft-" + std::to_string(i));
    std::filesystem::create_directories(root);
    const std::string studio_id = kovra::runtime::drafts::draft_id(id);
    check(static_cast<bool>(kovra::runtime::drafts::write_template(root, studio_id, "Sổ " + std::to_string(i), "vi")),
          "template");
    json::Object project;
    project["id"] = id;
    project["name"] = "Draft " + std::to_string(i);
    project["root"] = root.string();
    project["directory_identity"] = json::Object{{"device", 64768}, {"inode", 1000 + i}};
    project["revision"] = 1;
    project["instructions"] = "";
    project["archived"] = false;
    project["created_at"] = stamp(i);
    project["updated_at"] = stamp(i);
    project["last_opened_at"] = stamp(i);
    check(static_cast<bool>(store::save_project(guard, json::Value(std::move(project)))), "save");
    check(static_cast<bool>(store::studio_drafts::record_draft(guard.connection(), id, studio_id, stamp(i))), "row");
  }
}

void BM_DraftList(benchmark::State& state) {
  Folder folder;
  auto opened = program::open_state_database(folder.path() / "state.sqlite", kovra::crypto::SecretBuffer(kKey));
  check(static_cast<bool>(opened), "open");
  store::Store db(std::move(opened).value());
  auto guard = lock_for_test(db);
  const int drafts = kovra::bench::sized(100, 20);
  fill_drafts(guard, folder.path(), drafts);
  for (auto _ : state) {
    auto listed = kovra::runtime::drafts::list_drafts(guard);
    check(listed && static_cast<int>(listed->size()) == drafts, "list");
    benchmark::DoNotOptimize(listed);
  }
  state.counters["drafts"] = drafts;
}

BENCHMARK(BM_DraftList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_project_list
