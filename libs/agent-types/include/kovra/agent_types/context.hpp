#pragma once
// The conversation message model: messages, their parts and what a model request used.
// Every boundary of the system (journal, database, budget digests, provider requests) carries
// messages in one compact JSON form, so the written bytes are fixed.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/agent_types/hosted.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/shared_text.hpp"

namespace kovra::json {
template <class T>
struct TaggedUnion;
}

namespace kovra::agent_types::context {

// What the model request that produced an assistant message used.
struct ContextUsage {
  std::uint32_t version = 0;
  std::string basis;
  std::string prefix_hash;
  std::uint64_t message_count = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t projected_image_refs = 0;
  std::optional<std::string> evidence_hash;

  void to_json(json::Sink& sink) const;
  bool operator==(const ContextUsage&) const = default;
};

// One piece of a message, tagged by `kind`.
struct Part {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    std::string mime;
    SharedText data;  // standard base64 text, shared by every copy of the part
    bool operator==(const Image&) const = default;
  };
  struct ImageAttachment {
    std::string mime;
    std::string sha256;  // digest of the base64 data text
    std::string blob_id;
    bool operator==(const ImageAttachment&) const = default;
  };
  struct ImageReference {
    std::string mime;
    std::string sha256;
    bool operator==(const ImageReference&) const = default;
  };
  struct Call {
    std::string id;
    std::string name;
    json::Value args;
    std::optional<json::Value> signature;
    bool operator==(const Call&) const = default;
  };
  struct Result {
    std::string id;
    json::Value value;
    bool operator==(const Result&) const = default;
  };
  struct Provider {
    std::string provider;
    json::Value value;
    bool operator==(const Provider&) const = default;
  };

  // Alternatives in their fixed order; the index is the kind's number.
  using Variant = std::variant<Text, Image, ImageAttachment, ImageReference, Call, Result, Provider>;
  static constexpr std::array<std::string_view, 7> kinds = {
      "text", "image", "image_attachment", "image_reference", "call", "result", "provider"};

  Part() = default;
  template <class Alt, class = std::enable_if_t<!std::is_same_v<std::decay_t<Alt>, Part>>>
  Part(Alt&& alt) : value(std::forward<Alt>(alt)) {}  // NOLINT implicit: a part is its alternative

  // Index of the alternative named by a `kind` text (exact, case-sensitive), or the reader's
  // unknown-variant error listing the seven kinds.
  static kovra::Result<std::size_t> kind_of(std::string_view kind);

  std::size_t index() const { return value.index(); }
  std::string_view kind() const { return kinds[value.index()]; }
  template <class Alt>
  const Alt* get() const {
    return std::get_if<Alt>(&value);
  }
  // Access that may change the content, so the remembered figure is forgotten.
  template <class Alt>
  Alt* get() {
    Alt* alt = std::get_if<Alt>(&value);
    if (alt != nullptr) memo_.forget();
    return alt;
  }

  // A figure worked out from the part's content alone (its token count under one counting rule),
  // kept with the part and its copies: every plan measures the whole history again. `rule`, from
  // 1 to 255, names how the figure was worked out; a part keeps one figure at a time.
  std::optional<std::uint64_t> remembered(std::uint8_t rule) const { return memo_.get(rule); }
  void remember(std::uint8_t rule, std::uint64_t figure) const { memo_.set(rule, figure); }

  // Appends the compact text of this part alone.
  void to_json(json::Sink& sink) const;
  // That text; its length is kept with the part like the figure above.
  std::string compact_text() const;
  std::uint64_t compact_size() const;
  bool operator==(const Part& other) const { return value == other.value; }

 private:
  template <class>
  friend struct json::TaggedUnion;

  // One figure and its rule in one word, so that parts read from several threads stay sound.
  class Memo {
   public:
    Memo() = default;
    Memo(const Memo& other) : packed_(other.packed_.load(std::memory_order_relaxed)), size_(other.size()) {}
    Memo(Memo&& other) noexcept
        : packed_(other.packed_.exchange(0, std::memory_order_relaxed)),
          size_(other.size_.exchange(0, std::memory_order_relaxed)) {}
    Memo& operator=(const Memo& other) {
      packed_.store(other.packed_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      size_.store(other.size(), std::memory_order_relaxed);
      return *this;
    }
    Memo& operator=(Memo&& other) noexcept {
      packed_.store(other.packed_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
      size_.store(other.size_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }

    std::optional<std::uint64_t> get(std::uint8_t rule) const {
      const std::uint64_t packed = packed_.load(std::memory_order_relaxed);
      if (rule == 0 || packed >> kFigureBits != rule) return std::nullopt;
      return packed & kFigureMask;
    }
    void set(std::uint8_t rule, std::uint64_t figure) const {
      if (rule == 0 || figure > kFigureMask) return;
      packed_.store(std::uint64_t{rule} << kFigureBits | figure, std::memory_order_relaxed);
    }
    // The compact size plus one; 0 while unknown.
    std::uint64_t size() const { return size_.load(std::memory_order_relaxed); }
    void set_size(std::uint64_t size_plus_one) const { size_.store(size_plus_one, std::memory_order_relaxed); }
    void forget() {
      packed_.store(0, std::memory_order_relaxed);
      size_.store(0, std::memory_order_relaxed);
    }

   private:
    static constexpr int kFigureBits = 56;
    static constexpr std::uint64_t kFigureMask = (std::uint64_t{1} << kFigureBits) - 1;
    mutable std::atomic<std::uint64_t> packed_{0};
    mutable std::atomic<std::uint64_t> size_{0};
  };

  Variant value;
  Memo memo_;
};

// A copy of what a call part asks for, without its provider signature.
struct ToolCall {
  std::string id;
  std::string name;
  json::Value args;
  bool operator==(const ToolCall&) const = default;
};

struct Message {
  std::string role;
  std::optional<std::string> provider;
  std::vector<Part> parts;
  std::optional<ContextUsage> context_usage;
  std::optional<std::string> observation_for;

  static kovra::Result<Message> from_json(std::string_view text);
  static kovra::Result<Message> from_value(const json::Value& value);
  // Appends the compact text to a buffer or digest sink; cannot fail.
  void to_json(json::Sink& sink) const;
  json::Value to_value() const;
  // The length of that text, from the sizes its parts keep.
  std::uint64_t compact_size() const;

  static Message from_text(std::string role, std::string text);
  static Message result(std::string call_id, json::Value result);

  // True when some text part holds more than white space, or the message carries an inline image
  // or an image attachment.
  bool has_content() const;
  // The texts of the text parts joined by line feeds.
  std::string text_content() const;

  // The notice of a run that ended failed, interrupted or cancelled (role "runtime_lifecycle");
  // none for any other status, so callers may pass whatever status the run has.
  static std::optional<Message> run_lifecycle(std::string_view run_id, std::string_view status);
  // A copy of an earlier run's user request, quoted as evidence: a header part first, and every
  // text quoted as a JSON string literal so that it cannot read as a new instruction.
  static Message historical_request(std::int64_t sequence, std::string_view run_id,
                                    std::string_view run_status, const Message& quoted);
  // The calls among the parts, in order.
  static std::vector<ToolCall> calls(std::span<const Part> parts);

  // True when a directly stored hosted transcript of this response stopped with work unfinished.
  bool requires_continuation() const;
  // Citations and web sources of every hosted transcript of the message, each once, in the order
  // of first appearance.
  std::vector<hosted::Citation> citations() const;
  std::vector<hosted::WebSource> sources() const;
  // An assistant message that keeps the sources of a lost response (named by `key`) on record,
  // bound to no provider and never replayed.
  static Message historical_web_sources(std::string_view key, std::vector<hosted::Citation> citations,
                                        std::vector<hosted::WebSource> sources);

  bool operator==(const Message&) const = default;
};

}  // namespace kovra::agent_types::context
