#pragma once
// How many pages of request sources the last collection over each conversation read. A turn's
// first trip to the journal reads its inputs and the first pages of request sources together; a
// long conversation's collection needs more pages than a short one's, and each page it reads past
// that first trip costs a trip of its own. The next turn of any of the conversation's runs asks
// for as many pages as the last collection read, and one more for the request added since.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::agent_core {

// The pages a turn's first read takes when nothing is known of the conversation.
inline constexpr std::uint32_t kTurnSourcePages = 4;
// The most pages one read takes, however many the last collection read: the read holds the store
// while it runs, and a longer collection reads on in trips of its own.
inline constexpr std::uint32_t kMostTurnSourcePages = 16;

class SourcePageHints {
 public:
  // The pages of request sources a turn's first read should take for the conversation.
  std::uint32_t pages_for(std::string_view conversation_id) const;
  // Notes that a collection over the conversation read `pages` pages.
  void note(std::string_view conversation_id, std::size_t pages);

 private:
  // Past this many conversations the one noted longest ago goes.
  static constexpr std::size_t kMaxConversations = 256;

  struct Noted {
    std::string conversation_id;
    std::size_t pages;
  };

  mutable std::mutex mutex_;
  std::vector<Noted> noted_;  // noted longest ago first
};

}  // namespace kovra::agent_core
