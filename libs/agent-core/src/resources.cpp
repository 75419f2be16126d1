/*
 * Maps tool definitions to named domains and hands out claims on them, so that a tool call waits
 * while a conflicting one holds or is ahead in the queue. An ordinary claim queues a ticket and
 * suspends until nothing held and no earlier ticket conflicts; an end claim takes its domains at
 * once. Both give a Held, whose release lowers the counts and wakes the waiters to check again.
 * Counts, queue and end claim numbers share one mutex, which is not held across a wait.
 */
#include "kovra/agent_core/resources.hpp"

#include <algorithm>
#include <utility>

#include "kovra/agent_core/failure.hpp"

namespace kovra::agent_core::resources {

namespace {

constexpr std::string_view kMcp = "mcp";

bool is_server(std::string_view domain) { return domain.size() > 3 && domain.starts_with("mcp:"); }

// Keeps first-seen order without duplicates; a repeated domain would be counted twice in held_ for
// one claim.
void add_once(std::vector<std::string>& out, std::string_view domain) {
  if (std::find(out.begin(), out.end(), domain) == out.end()) out.emplace_back(domain);
}

}  // namespace

// An independent read and the three named tools claim nothing, whatever resources they list. An
// unrecognised resource counts as "process" unless the tool only reads: a writing tool with
// {"browser", "other"} gets {"graphical", "process"}, a reading one gets {"graphical"}.
std::vector<std::string> domains(const agent_types::ToolDefinition& definition) {
  using agent_types::Effect;
  std::vector<std::string> out;
  const bool read = definition.effect == Effect::read;
  if (read && definition.independent_read) return out;
  if (definition.id == "process_status" || definition.id == "process_cancel" || definition.id == "browser_observe") {
    return out;
  }
  for (const std::string& resource : definition.resources) {
    if (resource == "mcp") add_once(out, "mcp");
    else if (resource == "files") add_once(out, "files");
    else if (resource == "process") add_once(out, "process");
    else if (resource == "browser") add_once(out, "graphical");
    else if (resource == "computer") add_once(out, "computer");
    else if (resource == "browser_isolated") add_once(out, "browser_isolated");
    else if (is_server(resource)) add_once(out, resource);
    else if (resource == "skills" || resource == "service" || resource == "interaction" ||
             resource == "conversation") {
      // claims nothing
    } else if (!read) {
      add_once(out, "process");
    }
  }
  // Reached with an empty list only: a writing tool that lists just "skills" claims nothing, while
  // one that lists nothing claims "process".
  if (!read && definition.resources.empty()) out.emplace_back("process");
  return out;
}

// A conflicting pair must appear in both rows, since busy() and the held_ check in must_wait() ask
// in one direction only. A server domain excludes itself and "mcp", so "mcp:a" and "mcp:b" can be
// held side by side. An unknown domain excludes nothing.
std::vector<std::string> conflicts(std::string_view domain) {
  if (domain == "files") return {"files", "process"};
  if (domain == "process") return {"files", "graphical", "computer", "browser_isolated", "process"};
  if (domain == "graphical") return {"graphical", "computer", "process"};
  if (domain == "computer") return {"graphical", "computer", "process"};
  if (domain == "browser_isolated") return {"browser_isolated", "process"};
  if (domain == kMcp) return {"mcp"};
  if (is_server(domain)) return {std::string(domain), "mcp"};
  return {};
}

bool conflict(std::string_view a, std::string_view b) {
  // The row for "mcp" cannot list every server name, so this direction is tested here; the row for
  // "mcp:a" covers the reverse.
  if (a == kMcp && is_server(b)) return true;
  const auto excluding = conflicts(a);
  return std::find(excluding.begin(), excluding.end(), b) != excluding.end();
}

// ---- Held ----

Held::Held(Held&& other) noexcept
    : locks_(std::move(other.locks_)),
      domains_(std::move(other.domains_)),
      end_(other.end_),
      end_number_(other.end_number_) {}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // The claim held so far is given back first; overwriting the members would leave its counts
    // raised.
    release();
    locks_ = std::move(other.locks_);
    domains_ = std::move(other.domains_);
    end_ = other.end_;
    end_number_ = other.end_number_;
  }
  return *this;
}

Held::~Held() { release(); }

void Held::release() noexcept {
  if (!locks_) return;
  // The member is emptied before the call, so a later release() or the destructor does nothing,
  // while the local pointer keeps the Locks object alive until the call returns.
  auto locks = std::move(locks_);
  locks_.reset();
  locks->release(domains_, end_number_);
}

// ---- Locks ----

// A waiting claim's place in the list; destroying it removes the entry and wakes every waiter.
class Locks::Ticket {
 public:
  Ticket(Locks& locks, std::uint64_t number) : locks_(&locks), number_(number) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { drop(); }
  void drop() noexcept {
    if (locks_ == nullptr) return;
    locks_->drop_ticket(number_);
    locks_ = nullptr;
  }
  std::uint64_t number() const noexcept { return number_; }

 private:
  Locks* locks_;
  std::uint64_t number_;
};

std::shared_ptr<Locks> Locks::create() { return std::shared_ptr<Locks>(new Locks()); }

// Counts every waiting entry, because the caller has no ticket to compare with. The answer is a
// snapshot that may be outdated once the mutex is released.
bool Locks::busy(const agent_types::ToolDefinition& definition) const {
  const auto wanted = domains(definition);
  std::lock_guard lock(mutex_);
  for (const std::string& a : wanted) {
    for (const auto& [h, count] : held_) {
      if (conflict(a, h)) return true;
    }
    for (const Waiting& entry : waiting_) {
      for (const std::string& w : entry.domains) {
        if (conflict(a, w)) return true;
      }
    }
  }
  return false;
}

// The caller must hold mutex_. Earlier tickets block as held domains do, which keeps conflicting
// claims in order of arrival: with "graphical" held and ticket 1 waiting for "process", ticket 2
// for "files" waits too, although nobody holds "files".
bool Locks::must_wait(const std::vector<std::string>& wanted, std::uint64_t ticket) const {
  for (const std::string& a : wanted) {
    for (const auto& [h, count] : held_) {
      if (conflict(a, h)) return true;
    }
    for (const Waiting& entry : waiting_) {
      if (entry.ticket >= ticket) continue;
      for (const std::string& w : entry.domains) {
        if (conflict(a, w) || conflict(w, a)) return true;
      }
    }
  }
  return false;
}

async::Task<Result<std::optional<Held>>> Locks::claim(agent_types::ToolDefinition definition,
                                                      async::CancellationToken cancellation) {
  // Declared before the ticket and so destroyed after it: the ticket has a plain pointer to this
  // object and uses it when dropped.
  auto self = shared_from_this();
  auto wanted = domains(definition);
  if (wanted.empty()) co_return std::optional<Held>();

  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = ++next_ticket_;
    waiting_.push_back(Waiting{number, wanted});
  }
  Ticket ticket(*this, number);

  for (;;) {
    // Listen before looking, so a release between the check and the wait still wakes us.
    auto listener = released_.listen();
    {
      std::unique_lock lock(mutex_);
      if (!must_wait(wanted, number)) {
        // The counts rise under the same lock as the check, so no other claim can slip in between.
        // The ticket is dropped after the unlock because drop_ticket() takes mutex_ itself.
        for (const std::string& domain : wanted) ++held_[domain];
        lock.unlock();
        ticket.drop();
        co_return std::optional<Held>(Held(self, std::move(wanted), 0));
      }
    }
    if (!co_await listener.wait(cancellation)) {
      ticket.drop();
      co_return failure::run_cancelled();
    }
  }
}

// Takes the domains even where others hold them, so counts can exceed one. Claims already granted
// go on; new conflicting ones wait.
Held Locks::claim_end(const std::vector<agent_types::ToolDefinition>& definitions) {
  std::vector<std::string> all;
  for (const auto& definition : definitions) {
    for (const std::string& domain : domains(definition)) add_once(all, domain);
  }
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    for (const std::string& domain : all) ++held_[domain];
    number = ++end_made_;
    end_held_.insert(number);
  }
  end_claims_.fetch_add(1);
  return Held(shared_from_this(), std::move(all), number);
}

Locks::EndMark Locks::end_mark() const {
  std::lock_guard lock(mutex_);
  return EndMark{end_made_, end_released_};
}

// Waits for the end claims made up to the mark and ignores later ones. With mark.made 3 and
// numbers 2 and 4 held it waits; once 2 is gone the smallest is 4 and the answer is true. A
// cancelled wait gives false.
async::Task<bool> Locks::end_claims_released(EndMark mark, async::CancellationToken cancellation) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    ++end_waiting_;
  }
  bool released = false;
  for (;;) {
    // Listen before looking, as a claim does.
    auto listener = released_.listen();
    {
      std::lock_guard lock(mutex_);
      if (end_held_.empty() || *end_held_.begin() > mark.made) {
        released = true;
        break;
      }
    }
    if (!co_await listener.wait(cancellation)) break;
  }
  {
    std::lock_guard lock(mutex_);
    --end_waiting_;
  }
  co_return released;
}

std::size_t Locks::end_waiting() const {
  std::lock_guard lock(mutex_);
  return end_waiting_;
}

void Locks::release(const std::vector<std::string>& released, std::uint64_t end_number) noexcept {
  if (end_number != 0) end_claims_.fetch_sub(1);
  {
    std::lock_guard lock(mutex_);
    // Number 0 stands for an ordinary claim, which leaves the end claim bookkeeping alone.
    if (end_number != 0) {
      end_held_.erase(end_number);
      ++end_released_;
    }
    for (const std::string& domain : released) {
      if (held_.empty()) break;
      auto it = held_.find(domain);
      if (it == held_.end()) continue;
      if (it->second <= 1) held_.erase(it);
      else --it->second;
    }
  }
  released_.notify_all();
}

void Locks::drop_ticket(std::uint64_t ticket) noexcept {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(waiting_, [&](const Waiting& entry) { return entry.ticket == ticket; });
  }
  // The removed entry may have been all that held back a later ticket, so waiters must look again
  // although no domain was freed.
  released_.notify_all();
}

std::uint64_t Locks::holders(std::string_view domain) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(std::string(domain));
  return it == held_.end() ? 0 : it->second;
}

std::size_t Locks::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace kovra::agent_core::resources
