// Documents of one journal entry: part selection, the value walk, text cutting and the hashes
// that tell a resumed indexing whether its earlier work still holds.

#include "kovra/agent_history/documents.hpp"

#include <utility>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_core/evidence.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_history::engine {
namespace {

using agent_types::context::Message;
using agent_types::context::Part;

// Calls to these two tools are left out of the index, or a search would find the words of earlier
// searches.
constexpr std::string_view kSearchTool = "conversation_search";
constexpr std::string_view kReadTool = "conversation_read";

// Where a piece of text came from, copied onto each document cut from it. It only borrows: the
// hash and the reference must outlive the push that uses them. `output_ref` stays null for text of
// the entry itself.
struct Origin {
  std::string_view source;
  std::string_view source_hash;
  const std::string* output_ref = nullptr;
};

// The stored output a result stands for: its reference when the value says it was truncated.
const json::String* truncated_output(const json::Value& value) {
  // Null unless the value is an object whose `truncated` is the boolean true and whose
  // `output_ref` is a string; {"truncated":"true"} does not count. The pointer returned points
  // into `value`.
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  const auto* truncated = object->if_contains("truncated");
  if (truncated == nullptr || !truncated->is_bool() || !truncated->get_bool()) return nullptr;
  const auto* ref = object->if_contains("output_ref");
  return ref != nullptr ? ref->if_string() : nullptr;
}

bool is_image(const Part& part) {
  return part.get<Part::Image>() != nullptr || part.get<Part::ImageAttachment>() != nullptr ||
         part.get<Part::ImageReference>() != nullptr;
}

// Appends documents to a list it does not own. A cancelled push returns an error and leaves the
// documents already appended in the list.
class Cutter {
 public:
  Cutter(std::vector<Document>& out, const async::CancellationToken& cancel) : out_(out), cancel_(cancel) {}

  Result<void> push_text(std::string_view text, const std::string& pointer, const Origin& origin) {
    // Lengths and starts count Unicode scalars, while `byte` follows the same position in UTF-8,
    // so no character is split and `start` stays a character offset.
    const std::size_t n = unicode::count_scalars(text);
    std::size_t byte = 0;
    // An empty text makes no document. Were a document 10 characters and the stride 8, a text of
    // 18 would give starts 0 and 8.
    for (std::size_t start = 0; n > 0; start += kDocumentStride) {
      if (cancel_.is_cancelled()) return Error::coded(kCancelled);
      const std::string_view rest = text.substr(byte);
      Document d;
      d.source = origin.source;
      d.pointer = pointer;
      d.start = start;
      d.text = std::string(rest.substr(0, unicode::prefix_bytes(rest, kDocumentChars)));
      d.source_hash = origin.source_hash;
      if (origin.output_ref != nullptr) d.output_ref = *origin.output_ref;
      out_.push_back(std::move(d));
      // Stops once this window reaches the end of the text; a further one would hold only
      // characters this one already has.
      if (start + kDocumentChars >= n) break;
      byte += unicode::prefix_bytes(rest, kDocumentStride);
    }
    return ok();
  }

  // Depth first, in document order, without recursion: stored outputs can nest deeply.
  Result<void> push_value(const json::Value& root, std::string root_pointer, const Origin& origin) {
    // Each item pairs a JSON pointer with a value borrowed from `root`, which must stay unchanged
    // during the walk.
    std::vector<std::pair<std::string, const json::Value*>> stack;
    stack.emplace_back(std::move(root_pointer), &root);
    while (!stack.empty()) {
      if (cancel_.is_cancelled()) return Error::coded(kCancelled);
      // Moved out before the pop, since the pushes below may reallocate the stack.
      auto [pointer, value] = std::move(stack.back());
      stack.pop_back();
      switch (value->kind()) {
        case json::Kind::null:
          break;
        case json::Kind::string:
          KOVRA_TRY_VOID(push_text(value->get_string(), pointer, origin));
          break;
        case json::Kind::array: {
          const auto& array = value->get_array();
          // Pushed from last to first, so element 0 is popped first and the documents come out in
          // reading order. Testing `i-- > 0` keeps the unsigned index from wrapping on an empty
          // array.
          for (std::size_t i = array.size(); i-- > 0;) stack.emplace_back(pointer + "/" + std::to_string(i), &array[i]);
          break;
        }
        case json::Kind::object: {
          const auto& object = value->get_object();
          // Backwards for the same reason as arrays. Keys are escaped so that a slash inside a key
          // is not taken for another level of the pointer.
          for (auto it = object.end(); it != object.begin();) {
            --it;
            stack.emplace_back(pointer + "/" + json_schema::escape_pointer_segment(it->key()), &it->value());
          }
          break;
        }
        default:
          // Numbers and booleans are indexed as their JSON text, so `true` can be found as a word.
          KOVRA_TRY_VOID(push_text(json::to_string(*value), pointer, origin));
          break;
      }
    }
    return ok();
  }

 private:
  std::vector<Document>& out_;
  const async::CancellationToken& cancel_;
};

std::string compact(const Message& m) {
  std::string text;
  json::StringSink sink(text);
  m.to_json(sink);
  return text;
}

// Hashes the text ["<entry hash>",[["<ref>","<output hash>"],["<ref>",null]]], where null stands
// for an output that is absent. When that output turns up later, null becomes a hash and the
// result changes, which shows that earlier work on the entry no longer holds.
std::string entry_source_hash(const std::string& entry_hash, const OutputTexts& outputs) {
  std::string text;
  {
    json::Writer w(text);
    w.raw('[');
    w.string(entry_hash);
    w.raw(",[");
    bool first = true;
    for (const auto& [ref, output] : outputs) {
      if (!first) w.raw(',');
      first = false;
      w.raw('[');
      w.string(ref);
      w.raw(',');
      if (output) {
        w.string(sha256_hex(*output));
      } else {
        w.null();
      }
      w.raw(']');
    }
    w.raw("]]");
  }
  return sha256_hex(text);
}

// Serves one entry only: `run` moves the collected result out.
class Preparer {
 public:
  Preparer(const OutputTexts& outputs, const std::set<std::string>& history_calls,
           const async::CancellationToken& cancel)
      : outputs_(outputs), history_calls_(history_calls), cut_(prepared_.documents, cancel) {}

  Result<PreparedEntry> run(const Entry& entry) {
    const Message& stored = entry.stored;
    const Message& shown = entry.shown;
    // A run's evidence note yields no documents (written_evidence).
    if (agent_core::evidence::is_evidence(stored)) return std::move(prepared_);
    // Set before any part is visited, because `entry_origin` hands out a view of it. It covers the
    // message as shown, so a change in what is shown changes the hash even when the stored payload
    // does not.
    entry_hash_ = sha256_hex(compact(shown));
    prepared_.source_hash = entry_source_hash(entry_hash_, outputs_);
    // Lists each absent output handed in, and indexing goes on without it.
    for (const auto& [ref, output] : outputs_) {
      if (!output) prepared_.missing_outputs.push_back(ref);
    }
    // Shown parts are matched by position with the stored parts that remain once provider parts
    // are dropped.
    std::vector<const Part*> kept;  // the stored parts, provider parts left out
    for (const Part& p : stored.parts) {
      if (p.get<Part::Provider>() == nullptr) kept.push_back(&p);
    }
    for (std::size_t i = 0; i < shown.parts.size(); ++i) {
      // Whether a part is an image is judged by its stored form, as the shown part may be of
      // another kind. With stored parts [provider, image, text], shown part 0 is skipped and shown
      // part 1 gets the pointer /parts/1/text. A shown part with no stored partner is judged by
      // itself.
      const Part& original = i < kept.size() ? *kept[i] : shown.parts[i];
      if (is_image(original)) continue;
      KOVRA_TRY_VOID(part(shown.parts[i], "/parts/" + std::to_string(i)));
    }
    return std::move(prepared_);
  }

 private:
  Origin entry_origin() const { return Origin{kSourceEntry, entry_hash_, nullptr}; }

  // Text, calls and results yield documents; a part of another kind is passed over without an
  // error.
  Result<void> part(const Part& p, const std::string& at) {
    if (const auto* text = p.get<Part::Text>()) return cut_.push_text(text->text, at + "/text", entry_origin());
    if (const auto* call = p.get<Part::Call>()) {
      if (call->name == kSearchTool || call->name == kReadTool) return ok();
      KOVRA_TRY_VOID(cut_.push_text(call->name, at + "/name", entry_origin()));
      return cut_.push_value(call->args, at + "/args", entry_origin());
    }
    if (const auto* result = p.get<Part::Result>()) return this->result(*result, at);
    return ok();
  }

  Result<void> result(const Part::Result& r, const std::string& at) {
    // Results of history calls repeat text that is indexed at its own place already.
    if (history_calls_.count(r.id) != 0) return ok();
    const auto* ref = truncated_output(r.value);
    // A result that is not truncated is complete in the entry, so its pointers start at the part's
    // value.
    if (ref == nullptr) return cut_.push_value(r.value, at + "/value", entry_origin());
    const std::string key(ref->data(), ref->size());
    const auto found = outputs_.find(key);
    // Without the stored text there is nothing to index here, and that is no failure: the other
    // parts still get their documents.
    if (found == outputs_.end() || !found->second) return ok();
    // Stored output that is not valid JSON fails the whole entry, not just this part.
    KOVRA_TRY(const auto value, json::parse(*found->second));
    const std::string hash = sha256_hex(*found->second);
    // Pointers start at the output's own root, hence the empty one, and the hash is that of the
    // output alone.
    return cut_.push_value(value, "", Origin{kSourceOutput, hash, &found->first});
  }

  const OutputTexts& outputs_;
  const std::set<std::string>& history_calls_;
  PreparedEntry prepared_;
  std::string entry_hash_;
  // Declared after `prepared_`, because it keeps a reference to the document list in there.
  Cutter cut_;
};

}  // namespace

// Compares the first bytes without parsing, so it knows only this exact member order and spacing.
// Evidence written in another form gives false here, and is still caught by the check on the
// parsed message in `Preparer::run`.
bool written_evidence(std::string_view payload) {
  constexpr std::string_view kOpening = R"({"role":"runtime_state","provider":null,"parts":[{"kind":"text","text":")";
  if (!payload.starts_with(kOpening)) return false;
  const std::string_view text = payload.substr(kOpening.size());
  return text.starts_with(agent_core::evidence::kFullPrefix) || text.starts_with(agent_core::evidence::kChangePrefix);
}

Result<Entry> read_entry(std::string_view payload) {
  KOVRA_TRY(auto stored, Message::from_json(payload));
  // Made before `stored` is moved into the entry.
  Message shown = agent_core::budget::summary_source(stored);
  return Entry{std::move(stored), std::move(shown)};
}

// In part order, repeats kept; these are the ids that `prepare_entry` looks up in `history_calls`.
std::vector<std::string> result_calls(const Entry& entry) {
  std::vector<std::string> ids;
  for (const Part& p : entry.shown.parts) {
    if (const auto* r = p.get<Part::Result>()) ids.push_back(r->id);
  }
  return ids;
}

// Uses the same test as the indexing of results, so the references returned are the ones
// `prepare_entry` will look up in `outputs`. Repeats are kept.
std::vector<std::string> referenced_outputs(const Entry& entry) {
  std::vector<std::string> refs;
  for (const Part& p : entry.shown.parts) {
    const auto* r = p.get<Part::Result>();
    const auto* ref = r != nullptr ? truncated_output(r->value) : nullptr;
    if (ref != nullptr) refs.emplace_back(ref->data(), ref->size());
  }
  return refs;
}

Result<PreparedEntry> prepare_entry(const Entry& entry, const OutputTexts& outputs,
                                    const std::set<std::string>& history_calls,
                                    const async::CancellationToken& cancel) {
  Preparer preparer(outputs, history_calls, cancel);
  return preparer.run(entry);
}

}  // namespace kovra::agent_history::engine
