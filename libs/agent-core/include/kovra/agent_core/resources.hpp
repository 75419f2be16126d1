#pragma once
// Resource domains and the in-memory lock table through which tool calls that touch the same
// outside resource (the screen, files, a shell, one MCP server) are kept from overlapping.
//
// One table is shared by every run of the process. Claims wait in the order they were made: a
// waiting claim holds back every later claim that conflicts with it, even one that would be free
// of every held domain, so a stream of small claims cannot starve a wide one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::resources {

// The domains a tool claims, in order of first appearance, each once.
std::vector<std::string> domains(const agent_types::ToolDefinition& definition);
// The domains that exclude `domain`.
std::vector<std::string> conflicts(std::string_view domain);
// True when domain a excludes domain b. `mcp` excludes every `mcp:` server; two different servers
// do not exclude each other.
bool conflict(std::string_view a, std::string_view b);

class Locks;

// Granted domains; destroying it releases them and wakes every waiting claim.
class Held {
 public:
  Held(Held&& other) noexcept;
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  const std::vector<std::string>& domains() const noexcept { return domains_; }
  bool end_claim() const noexcept { return end_; }

 private:
  friend class Locks;
  Held(std::shared_ptr<Locks> locks, std::vector<std::string> domains, std::uint64_t end_number)
      : locks_(std::move(locks)), domains_(std::move(domains)), end_(end_number != 0), end_number_(end_number) {}
  void release() noexcept;

  std::shared_ptr<Locks> locks_;
  std::vector<std::string> domains_;
  bool end_ = false;
  std::uint64_t end_number_ = 0;  // an end claim's place in the order they were made
};

// Claims hand out Held guards that keep the table alive, so a table lives only in shared
// ownership: it is made by create() and cannot be built on the stack or as a member.
class Locks : public std::enable_shared_from_this<Locks> {
 public:
  static std::shared_ptr<Locks> create();

  // True when a claim for the definition's domains would have to wait now, because of a held
  // domain or of a waiting claim. Registers nothing.
  bool busy(const agent_types::ToolDefinition& definition) const;

  // Waits for the definition's domains in ticket order and holds them. Nothing at once when the
  // definition claims no domain; "Run cancelled" when the token fires while waiting, leaving no
  // trace in the table.
  async::Task<Result<std::optional<Held>>> claim(agent_types::ToolDefinition definition,
                                                 async::CancellationToken cancellation);

  // Takes the domains of all the given tools at once, ignoring conflicts and never waiting; a
  // domain may then have several holders. Counted until released.
  Held claim_end(const std::vector<agent_types::ToolDefinition>& definitions);

  // End claims made by claim_end and still held.
  std::uint64_t end_claims() const noexcept { return end_claims_.load(); }

  // Where the end claims stand: the number of the latest one made, and how many were released.
  struct EndMark {
    std::uint64_t made = 0;
    std::uint64_t released = 0;
  };
  EndMark end_mark() const;
  // Waits until every end claim made up to `mark` has been released (at once when none is held);
  // false when the token fired first. A clean-up holds its end claim while its holds are being
  // released, so a call that met one of them waits here for the release instead of failing.
  async::Task<bool> end_claims_released(EndMark mark, async::CancellationToken cancellation);
  // Tasks waiting in end_claims_released now.
  std::size_t end_waiting() const;

  // Current holders of a domain (0 when free), and the number of waiting claims.
  std::uint64_t holders(std::string_view domain) const;
  std::size_t waiting() const;

 private:
  Locks() = default;

  friend class Held;
  struct Waiting {
    std::uint64_t ticket = 0;
    std::vector<std::string> domains;
  };
  class Ticket;

  bool must_wait(const std::vector<std::string>& domains, std::uint64_t ticket) const;  // under mutex_
  void release(const std::vector<std::string>& domains, std::uint64_t end_number) noexcept;
  void drop_ticket(std::uint64_t ticket) noexcept;

  mutable std::mutex mutex_;
  std::uint64_t next_ticket_ = 0;
  std::vector<Waiting> waiting_;
  std::unordered_map<std::string, std::uint64_t> held_;
  async::Broadcast released_;
  std::atomic<std::uint64_t> end_claims_{0};
  // Under mutex_: the end claims' numbers, those still held, those released, and their waiters.
  std::uint64_t end_made_ = 0;
  std::set<std::uint64_t> end_held_;
  std::uint64_t end_released_ = 0;
  std::size_t end_waiting_ = 0;
};

}  // namespace kovra::agent_core::resources
