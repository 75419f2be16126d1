#pragma once
// A worker core loaded once in check mode, in the same sandbox a served core runs in: the
// command is run to its end with nothing on its input and both of its outputs kept, so the
// worker's verdict (standard output) and its last words (standard error) can both be read. The
// worker bounds its own loading; the run has no deadline of its own, but a caller that goes away
// kills the process group, and neither output is kept past its cap (the rest is read and
// dropped, so a chatty child never blocks on a full pipe).

#include <cstddef>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/studios/core_command.hpp"
#include "kovra/tools_mcp/transport.hpp"

namespace kovra::runtime::drafts {

// The verdict lists every action the core declares, as its tools/list reply will: it is kept whole
// up to the longest line the runtime takes from a core, so that a core declaring too much is judged
// by the catalog's own limits when it is served. A longer verdict could not be served at all.
inline constexpr std::size_t kLoadCheckVerdictCap = tools_mcp::kMaxStdioMessageBytes;
inline constexpr std::size_t kLoadCheckErrorsCap = std::size_t{1} << 20;

struct LoadCheckOutput {
  std::string out;  // standard output, at most kLoadCheckVerdictCap
  std::string err;  // standard error, at most kLoadCheckErrorsCap
  bool out_cut = false;  // standard output went on past its cap
};

// The sandbox's refusal, or a system failure to start or wait; the exit status is not reported:
// a check is judged by what the worker printed.
async::Task<Result<LoadCheckOutput>> run_load_check(studios::CoreCommand command);

// The worker's verdict: none when standard output holds one JSON object whose `ok` is true;
// otherwise the reason, its `error` text, or else standard error decoded (invalid UTF-8 replaced)
// and trimmed. A verdict longer than its cap is refused for its length.
std::optional<std::string> load_check_failure(const LoadCheckOutput& output);

}  // namespace kovra::runtime::drafts
