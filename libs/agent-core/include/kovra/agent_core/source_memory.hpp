#pragma once
// What a collection of original requests read of a conversation, carried to the next collection
// over it, in the same run or the next. Every model request collects the conversation's requests
// again, newest first, up to a quarter of the free input budget: in a long conversation that is
// hundreds of rows read, parsed, digested and costed on every turn although at most a few are
// new. The rows a collection read are kept with the journal's transcript revision they were read
// under (ports::RequestSourceRead::revision) and what was worked out of each; the next collection
// reads the newest page as always, and while the revision is the same and that page reaches a
// kept row, every older row is the kept one. A rewrite or deletion of any transcript row of the
// conversation changes the revision, so a kept row is never served after it changed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_types/context.hpp"

namespace kovra::agent_core::request_sources {

// What a collection works out of one original request, kept with it: the digest and compact text
// of its message, and for each status its run was seen with its historical form (the form the
// request quotes it in), that form's compact text and what the original's entry in the envelope
// costs under each counting rule.
// A memo is shared by the collections that read its row, and never changed once shared: a
// collection that works out more copies it first.
struct RowMemo {
  struct Form {
    std::string status;
    agent_types::context::Message historical;
    std::string text;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> entry_units;  // counting rule, units

    const std::uint64_t* units(std::uint8_t rule) const;
  };
  std::string digest;
  std::string text;
  std::vector<Form> forms;

  const Form* form(std::string_view status) const;
  // The form for `status`, made from the original's row when there is none yet.
  Form& form_for(std::int64_t sequence, std::string_view run_id, std::string_view status,
                 const agent_types::context::Message& message);
};
using RowMemos = std::map<std::int64_t, std::shared_ptr<const RowMemo>>;  // by sequence

// The memo of a message: its digest and compact text, no forms yet.
std::shared_ptr<const RowMemo> memo_of(const agent_types::context::Message& message);

// The conversation's request sources a collection read, newest first and without a gap: the
// newest request source there was, then every older one down to `rows.back()`; `next` is the
// journal's cursor after it, none when the journal had no older one.
struct SourceMemory {
  std::string conversation_id;
  std::uint64_t revision = 0;
  std::vector<ports::RequestSource> rows;
  std::optional<std::int64_t> next;
  // The statuses of the rows' runs that can no longer change, as read.
  std::map<std::string, std::string> settled;
  RowMemos memos;

  // The newest sequence the rows cover: any request source above it was written since.
  std::int64_t newest() const { return rows.empty() ? 0 : rows.front().sequence; }
  // The runs of the rows whose statuses may have changed since they were read, each once.
  std::vector<std::string> unsettled_runs() const;
  // What the memory holds, roughly: the texts of its rows and their forms.
  std::size_t bytes() const;
};

// Whether a run's status can no longer change, so a status read once answers for good: a completed
// or cancelled run is never resumed.
bool settled_status(std::string_view status);

// The memories of the conversations collected most recently, for the agents of one journal.
class CarriedSources {
 public:
  std::shared_ptr<const SourceMemory> find(std::string_view conversation_id) const;
  // Keeps `memory` in place of the conversation's earlier one.
  void keep(std::shared_ptr<const SourceMemory> memory);

 private:
  // Past either bound the memory kept longest ago goes first. A memory holds at most the rows
  // one collection reads (kMaxRows), so neither grows with a conversation's length.
  static constexpr std::size_t kMaxConversations = 16;
  static constexpr std::size_t kMaxBytes = std::size_t{8} << 20;

  struct Kept {
    std::shared_ptr<const SourceMemory> memory;
    std::size_t bytes;
  };
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;  // kept longest ago first
  std::size_t bytes_ = 0;
};

// The most rows a memory keeps: the collection of a model with a large input budget may read
// more, and reads the rest from the journal.
inline constexpr std::size_t kMaxMemoryRows = 1024;

}  // namespace kovra::agent_core::request_sources
