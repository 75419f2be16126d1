#pragma once
// The person's requests as the transcript holds them, for the engine to cite where a request
// came from: a conversation's requests newest first, and the requests one run took.
//
// Every operation runs on the caller's locked connection.

#include <cstdint>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::runtime::store {

// The conversation's requests before `before`, newest first: at most `limit`, and no more than
// 128 KiB of payload together, though always the newest one. A request is a user message that
// began a run, came as a queued input or was written without a run.
Result<std::vector<StoredEntry>> request_entries_before(sqlite::Database& db, std::string_view conversation_id,
                                                        std::int64_t before, std::int64_t limit);

// The run's own request and the queued inputs it consumed, in transcript order.
Result<std::vector<StoredEntry>> run_request_entries(sqlite::Database& db, std::string_view conversation_id,
                                                     std::string_view run_id);

}  // namespace kovra::runtime::store
