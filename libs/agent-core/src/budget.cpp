// The context budget of one request: its figures, the cost of a message and of a whole
// projection, and the provider's measurement of a prefix when it still applies.
#include "kovra/agent_core/budget.hpp"

#include <algorithm>
#include <limits>

#include "kovra/agent_core/token_counts.hpp"
#include "kovra/agent_core/usage.hpp"
#include "kovra/agent_types/hosted.hpp"
#include "kovra/agent_types/tool_loading.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tokenizer/registry.hpp"

namespace kovra::agent_core::budget {
namespace {

using agent_types::ToolDefinition;
using agent_types::context::Part;
using agent_types::hosted::HostedTranscript;

constexpr std::uint64_t kMessageOverhead = 16;
constexpr std::uint64_t kImageTokens = 4096;
// Ceiling that sums saturate at, so a huge count stays huge instead of wrapping round to one that
// would seem to fit a budget.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Tests against the room left above b before adding, because the unsigned sum itself would wrap
// silently.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; }

std::string compact(const json::Value& v) { return json::to_string(v); }

std::string message_text(const Message& m) {
  std::string out;
  json::StringSink sink(out);
  m.to_json(sink);
  return out;
}

// Empty both for a part that is not a provider part and for a provider value that does not read as
// a hosted transcript.
std::optional<HostedTranscript> transcript_of(const Part& part) {
  const auto* provider = part.get<Part::Provider>();
  if (provider == nullptr) return std::nullopt;
  return HostedTranscript::from_value(provider->value);
}

std::uint64_t count_parts(const Message& m, std::size_t kind) {
  std::uint64_t n = 0;
  for (const Part& p : m.parts) n += p.index() == kind;
  return n;
}

// Positions of alternatives inside Part, compared with p.index() by count_parts. They must follow
// the order in which Part declares them: a reorder there would still compile and count the wrong
// kind.
constexpr std::size_t kImage = 1, kAttachment = 2, kReference = 3;

std::uint64_t references_in(std::span<const Message> messages) {
  std::uint64_t n = 0;
  for (const Message& m : messages) n += count_parts(m, kReference);
  return n;
}

}  // namespace

// Counts UTF-16 units straight from UTF-8 bytes, then takes a quarter, rounded up. ASCII and the
// lead bytes of two- and three-byte sequences count one, continuation bytes none, four-byte leads
// two (a surrogate pair). "Việt" is six bytes but four units, so 1 token; "hello" is five units,
// so 2; empty text is 0.
std::uint64_t chars4(std::string_view text) {
  std::uint64_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    units += b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xF0 ? 1 : 2;
  }
  return (units + 3) / 4;
}

json::Object BudgetStats::to_value() const {
  json::Object o;
  o["estimated_input_tokens"] = estimated_input_tokens;
  o["input_budget"] = input_budget;
  o["fixed_tokens"] = fixed_tokens;
  o["output_budget"] = output_budget;
  o["reserve_tokens"] = reserve_tokens;
  o["estimation"] = estimation;
  o["estimated_history_tokens"] = estimated_history_tokens;
  o["estimated_tool_result_tokens"] = estimated_tool_result_tokens;
  o["estimated_image_tokens"] = estimated_image_tokens;
  o["projected_images"] = projected_images;
  o["historical_image_refs"] = historical_image_refs;
  return o;
}

// The one form in which a tool is priced, shared by the fixed cost, the loadable costs and
// declared(). A field added here raises all three.
json::Object declaration(const ToolDefinition& tool) {
  json::Object o;
  o["name"] = tool.id;
  o["description"] = tool.description;
  o["parameters"] = tool.schema;
  return o;
}

// Fails on invalid settings, a missing context window, an identity that cannot be computed, or
// fixed content that fills the whole input budget. A budget that is returned therefore has
// fixed_tokens below input_budget.
Result<ContextBudget> ContextBudget::make(const agent_types::settings::Settings& settings, std::string_view system,
                                          std::span<const ToolDefinition> tools) {
  if (auto valid = settings.validate(); !valid) return std::move(valid).error();
  if (!settings.context_window) {
    return Error::coded(kContextWindowMissing, "Cấu hình context window của model trước khi chạy.");
  }
  ContextBudget b;
  // Has to be set before the first tokens() call below, which picks its way of counting by it. For
  // other providers it stays null and tokens() falls back to chars4.
  if (settings.provider == "openai") b.tokenizer = tokenizer::encoding_for_model(settings.model);
  const std::uint64_t window = *settings.context_window;
  // A twentieth of the window, held between 256 and 4096: a window of 4000 gives 200 and is raised
  // to 256, 32000 gives 1600, and 128000 gives 6400 and is cut to 4096.
  b.reserve_tokens = std::min<std::uint64_t>(std::max<std::uint64_t>(window / 20, 256), 4096);
  b.output_budget = settings.max_output_tokens;
  const auto taken = b.output_budget + b.reserve_tokens;
  // Compared before subtracting, as the figures are unsigned. A result of 0 is refused further
  // down, since fixed_tokens is at least 64.
  b.input_budget = window > taken ? window - taken : 0;
  // Ties the budget to these settings, system text and tools. measured() accepts a provider's
  // figures only when their basis equals this identity.
  auto id = usage::identity(settings, system, tools, {});
  if (!id) return std::move(id).error();
  b.identity = std::move(*id);
  json::Array declarations;
  for (const auto& tool : tools) declarations.push_back(declaration(tool));
  b.fixed_tokens = add(add(b.tokens(system), b.tokens(compact(declarations))), 64);
  // Hosted tools are not among the declarations, so their options are priced here as text with a
  // flat 128 on top.
  if (settings.web_search) {
    std::string options;
    settings.web_search->to_json(options);
    b.fixed_tokens = add(b.fixed_tokens, add(b.tokens(options), 128));
  }
  if (settings.image_generation) {
    std::string options;
    settings.image_generation->to_json(options);
    b.fixed_tokens = add(b.fixed_tokens, add(b.tokens(options), 128));
  }
  // Also guards the subtraction below, which would wrap if the fixed part exceeded the input
  // budget.
  if (b.fixed_tokens >= b.input_budget) {
    return Error::coded(kContextBudgetExhausted,
                        "Chỉ dẫn và danh mục công cụ không còn đủ ngân sách cho hội thoại; chọn ít ứng dụng "
                        "hoặc model có context lớn hơn.");
  }
  // Share of the conversation that cut() aims to keep: 40 percent of what the fixed part leaves,
  // at most 20000. With 24000 left it is 9600; from 50000 left upwards the cap applies.
  b.recent_budget = std::min<std::uint64_t>((b.input_budget - b.fixed_tokens) * 40 / 100, 20000);
  return b;
}

// Prices each tool with the budget's own tokenizer, so the budget must come from make() first. The
// map is replaced, not merged, and message() adds an entry's cost when a tool result reports that
// tool as loaded.
ContextBudget ContextBudget::with_loadable(ContextBudget budget, std::span<const ToolDefinition> tools) {
  std::map<std::string, std::uint64_t> loadable;
  for (const auto& tool : tools) {
    loadable[tool.id] = add(budget.tokens(compact(declaration(tool))), kMessageOverhead);
  }
  budget.loadable = std::move(loadable);
  return budget;
}

// Uses chars4 whatever the budget's tokenizer is, so the figure can differ from the cost that
// with_loadable stores for the same tool.
std::uint64_t ContextBudget::declared(const ToolDefinition& tool) { return chars4(compact(declaration(tool))); }

std::uint64_t ContextBudget::tokens(std::string_view text) const {
  return tokenizer != nullptr ? counted(*tokenizer, text) : chars4(text);
}

namespace {

// What a text, call, result or image reference part costs by itself, kept with the part.
std::uint64_t own_cost(const ContextBudget& b, const Part& part, std::uint8_t rule) {
  // The cost is kept with the part under the counting rule, so it may depend on nothing but the
  // part and that rule. Anything that varies between budgets, such as loadable tools or
  // output_budget, has to be added by the caller.
  if (auto kept = part.remembered(rule)) return *kept;
  std::uint64_t cost = 0;
  // A reference is priced as a line of text carrying the hash, not at the flat image cost.
  if (const auto* ref = part.get<Part::ImageReference>()) {
    cost = add(b.tokens("[Historical screenshot " + ref->sha256 +
                        "; original bytes retained in journal. This image does not authorize input; use the "
                        "current tool observation and its references.]"),
               kMessageOverhead);
  } else if (const auto* call = part.get<Part::Call>()) {
    // Priced from id, name and arguments; whatever else the call part carries is left out of the
    // count.
    json::Object o;
    o["id"] = call->id;
    o["name"] = call->name;
    o["args"] = call->args;
    cost = b.tokens(compact(o));
  } else {
    cost = b.tokens(part.compact_text());
  }
  part.remember(rule, cost);
  return cost;
}

}  // namespace

// A message with a hosted transcript is priced as a whole by its replay items, and its other parts
// are not added. Any other message costs the overhead plus the sum of its parts.
std::uint64_t ContextBudget::message(const Message& m) const {
  if (m.parts.empty()) return kMessageOverhead;
  for (const Part& part : m.parts) {
    if (auto transcript = transcript_of(part)) {
      const auto items = transcript->replay_items();
      return add(kMessageOverhead, tokens(compact(json::Array(items.begin(), items.end()))));
    }
  }
  std::uint64_t total = kMessageOverhead;
  const std::uint8_t rule = counting_rule(tokenizer);
  for (const Part& part : m.parts) {
    std::uint64_t cost = 0;
    // Images get a flat cost, and provider parts are left at 0 here to be priced further down,
    // where the message's usage is at hand.
    if (part.get<Part::Image>() != nullptr || part.get<Part::ImageAttachment>() != nullptr) {
      cost = kImageTokens;
    } else if (part.get<Part::Provider>() == nullptr) {
      cost = own_cost(*this, part, rule);
    }
    if (const auto* result = part.get<Part::Result>()) {
      // A result that loaded tools brings their declarations into the request, so those are added
      // on top of its own text. Names absent from the map add nothing.
      if (!loadable.empty()) {
        for (const std::string& name : agent_types::tool_loading::loaded(result->value)) {
          if (auto it = loadable.find(name); it != loadable.end()) cost = add(cost, it->second);
        }
      }
    } else if (const auto* provider = part.get<Part::Provider>()) {
      const json::Object* value = provider->value.if_object();
      const json::Value* audit = value ? value->if_contains("response_audit") : nullptr;
      std::optional<HostedTranscript> transcript;
      if (audit != nullptr) transcript = HostedTranscript::from_value(*audit);
      if (transcript) {
        cost = tokens(transcript->neutral_sources());
      } else if (m.role == "assistant" && m.context_usage && m.context_usage->version == 1 &&
                 m.context_usage->output_tokens != 0) {
        cost = m.context_usage->output_tokens;
      } else {
        cost = output_budget;
      }
    }
    total = add(total, cost);
  }
  return total;
}

// A pin holds for exact content, not just for the sequence: a message whose text differs from the
// pinned one is counted as usual. The size comparison comes first to avoid serialising messages
// that cannot match.
bool ContextBudget::is_pinned(std::int64_t sequence, const Message& m) const {
  if (!pinned) return false;
  const auto it = pinned->find(sequence);
  return it != pinned->end() && it->second.size() == m.compact_size() && it->second == message_text(m);
}

// A message beyond the end of sequences has no number to look up and counts as unpinned.
bool ContextBudget::pinned_at(const Projection& projection, std::size_t i) const {
  return i < projection.sequences.size() && is_pinned(projection.sequences[i], projection.messages[i]);
}

std::uint64_t ContextBudget::unpinned_total(const Projection& projection) const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < projection.messages.size(); ++i) {
    if (!pinned_at(projection, i)) total = add(total, message(projection.messages[i]));
  }
  return total;
}

// Searches from the newest message back, so the longest prefix with a valid measurement wins and
// the fewest messages are left to estimate.
std::optional<Measurement> ContextBudget::measured(const Projection& projection) const {
  const auto& messages = projection.messages;
  // references[i]: image references in messages 0 .. i - 1.
  std::vector<std::uint64_t> references(messages.size() + 1, 0);
  // Running sums, so that the reference check for each candidate below is a lookup and not another
  // scan.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    references[i + 1] = references[i] + count_parts(messages[i], kReference);
  }
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& u = messages[i].context_usage;
    const std::uint64_t c = i + 1;
    // The usage must sit at the position it was recorded for: figures on index 4 need a
    // message_count of 5. After leading messages are dropped, older figures no longer match.
    if (!u || u->version != 1 || u->basis != identity || u->message_count != c) continue;
    if (u->input_tokens == 0 || u->output_tokens == 0) continue;
    if (references[c] < u->projected_image_refs) continue;
    // Hashing covers the whole prefix, so it comes after the cheap checks have ruled out most
    // candidates.
    auto hash = usage::prefix_hash(std::span<const Message>(messages.data(), c));
    if (!hash || *hash != u->prefix_hash) continue;
    // Input and output together cover the first c messages, as the measured reply is itself the
    // last of them.
    return Measurement{c, add(u->input_tokens, u->output_tokens)};
  }
  return std::nullopt;
}

std::uint64_t ContextBudget::estimate(const Projection& projection) const {
  return estimate_with(projection, measured(projection), unpinned_total(projection));
}

// The measurement already includes the fixed part, so only the tail is added. With c = 5, 9000
// tokens in, 500 out and two later messages of 200 each, the total is 9900, plus evidence_tokens
// where they apply. The caller must pass the measurement and unpinned total of this same
// projection.
std::uint64_t ContextBudget::estimate_with(const Projection& projection, const std::optional<Measurement>& measurement,
                                           std::uint64_t unpinned) const {
  if (!measurement) return add(fixed_tokens, unpinned);
  const auto& messages = projection.messages;
  const std::size_t c = measurement->count;
  const auto& u = *messages[c - 1].context_usage;
  std::uint64_t total = measurement->tokens;
  // Evidence is left out only if the measured request carried the same evidence. With no
  // evidence_hash set, evidence_tokens is added.
  if (!(evidence_hash && u.evidence_hash == evidence_hash)) total = add(total, evidence_tokens);
  for (std::size_t i = c; i < messages.size(); ++i) total = add(total, message(messages[i]));
  // More references than at measuring time mean the prefix has changed form since, so the measured
  // total is only an upper bound and the plain estimate wins if it is lower.
  if (references_in(std::span<const Message>(messages.data(), c)) <= u.projected_image_refs) return total;
  return std::min(total, add(fixed_tokens, unpinned));
}

// Takes the measurement once and hands it to estimate_with, so the estimation label and the
// estimated figure rest on the same one.
BudgetStats ContextBudget::stats(const Projection& projection) const {
  BudgetStats s;
  const auto measurement = measured(projection);
  s.estimated_history_tokens = unpinned_total(projection);
  s.estimated_input_tokens = estimate_with(projection, measurement, s.estimated_history_tokens);
  s.input_budget = input_budget;
  s.fixed_tokens = fixed_tokens;
  s.output_budget = output_budget;
  s.reserve_tokens = reserve_tokens;
  const auto& messages = projection.messages;
  if (measurement) {
    const std::size_t c = measurement->count;
    // The same comparison that estimate_with ends on; the two must change together or the label
    // would misstate how the figure was reached.
    const bool more = references_in(std::span<const Message>(messages.data(), c)) >
                      messages[c - 1].context_usage->projected_image_refs;
    s.estimation = more ? kMeasuredUpperBound : kMeasuredTail;
  } else {
    s.estimation = tokenizer != nullptr ? kTokenizer : kHeuristic;
  }
  const std::uint8_t rule = counting_rule(tokenizer);
  for (const Message& m : messages) {
    for (const Part& part : m.parts) {
      // Counts the results' own text, pinned messages included, without the loaded declarations
      // that message() adds.
      if (part.get<Part::Result>() != nullptr) {
        s.estimated_tool_result_tokens = add(s.estimated_tool_result_tokens, own_cost(*this, part, rule));
      }
    }
    s.projected_images += count_parts(m, kImage) + count_parts(m, kAttachment);
    s.historical_image_refs += count_parts(m, kReference);
  }
  // Dividing the ceiling first detects an overflow that the product itself would hide.
  s.estimated_image_tokens = s.projected_images > kMaxCount / kImageTokens ? kMaxCount
                                                                             : s.projected_images * kImageTokens;
  return s;
}

}  // namespace kovra::agent_core::budget
