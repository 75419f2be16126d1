// The `--pack-studio` mode.

#include "kovra/runtime/program/pack_mode.hpp"

#include <cstdio>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/packing.hpp"

namespace kovra::runtime::program {
namespace {

constexpr const char* kUsage = "Cách dùng: kovra-agent-runtime --pack-studio <thư mục Studio> <file .qxstudio>\n";

json::Value pack_result(const studio_package::PackResult& result) {
  json::Array skipped;
  for (const auto& name : result.skipped) skipped.emplace_back(name);
  return json::Object{{"digest", result.digest}, {"files", result.files}, {"skipped", std::move(skipped)}};
}

}  // namespace

int pack_studio_main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const auto packed = studio_package::pack_folder(argv[2], argv[3]);
  if (!packed) {
    const std::string text = studio_package::error_text(packed.error());
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }
  rpc::write_line(pack_result(*packed));
  return 0;
}

}  // namespace kovra::runtime::program
