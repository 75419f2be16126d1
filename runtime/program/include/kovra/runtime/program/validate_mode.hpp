#pragma once
// `kovra-agent-runtime --validate-studio <folder or .qxstudio>`: validates a Studio for a developer
// without a draft, a project or the state database, in a scratch folder
// `kovra-studio-validate-<uuid>` of the system's temporary folder that is removed after every run.
// A present core is tried, a native one too, in the same sandbox as any core. The report goes to
// stderr as text and to stdout as one JSON line.

#include <string>

#include "kovra/base/json.hpp"

namespace kovra::runtime::program {

// One line per finding, in group order: "<group>: chưa kiểm — <reason>", "<group>: đạt",
// "<group>: LỖI — <problem>", "<group>: lưu ý — <warning>", joined by LF.
std::string validation_text(const json::Value& report);

// The process's exit status: 0 passed, 1 not passed or no scratch folder, 2 usage.
int validate_studio_main(int argc, char** argv);

}  // namespace kovra::runtime::program
