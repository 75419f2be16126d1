// Evaluating a compiled JSON Schema against a value.
//
// Two modes share one walk: the yes-or-no check stops at the first failing keyword and builds
// nothing; the collecting walk builds an error per failure. Locations are kept as chains of
// stack frames and only turned into text when an error is built, so a passing value allocates
// nothing (propertyNames aside). The dynamic scope is a chain of frames too, kept only when the
// schema has a `$dynamicRef` that looks along it; the members and items evaluated in place are
// recorded only below a schema with `unevaluatedProperties` or `unevaluatedItems`.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "json_schema_internal.hpp"
#include "json_schema_values.hpp"
#include "json_schema_walk.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::json_schema {

namespace {

using detail::Compiled;
using detail::Keyword;
using detail::Node;
using detail::NodeId;
using detail::Op;
using detail::compare_numbers;
using detail::equal;
using detail::has_duplicates;
using detail::is_multiple;
using detail::is_number;
using detail::type_bits_of;
using walk::Evaluated;
using walk::InstancePath;
using walk::RefFrame;
using walk::Scope;
using walk::instance_location;
using walk::keyword_location;
using walk::plural;
using walk::quote;
using walk::render;
using walk::unexpected_list;
using walk::view;

// Walks the compiled nodes over one value. node() picks a schema, keywords() runs its keywords and
// keyword() decides one of them, calling node() again for subschemas. While collect_ is false
// nothing touches out_, so it may be null then. Path, reference and scope frames live on the C++
// stack and are linked upwards, so a frame must not be kept after the call it was made for.
class Evaluator {
 public:
  // Stores the address of the caller's shared_ptr rather than a copy, so that pointer must outlive
  // the evaluator. A max_errors of 0 means no limit, and out is needed only when collect is true.
  Evaluator(const std::shared_ptr<const Compiled>& compiled, bool collect, std::size_t max_errors,
            std::vector<ValidationError>* out)
      : owner_(&compiled), c_(*compiled), collect_(collect), max_errors_(max_errors), out_(out) {}

  // `ev` records what the node evaluated of `v` in place; null when no schema above asks.
  bool node(NodeId id, const json::Value& v, const InstancePath* at, const RefFrame* frame,
            const Scope* scope, Evaluated* ev) {
    const Node& n = c_.nodes[id];
    // A boolean schema answers at once and marks nothing in ev, so a `true` applied in place
    // leaves members and items unevaluated for the schemas above.
    if (n.is_bool) {
      if (!n.bool_value && collect_) {
        add(ErrorKind::false_schema, n.location, n.source, at, frame,
            "False schema does not allow " + render(v));
      }
      return n.bool_value;
    }
    // A scope frame is added only on entering another resource; walking from A to A to B gives the
    // chain B, A rather than B, A, A. The frame is a local, which is enough because keywords()
    // returns before it goes out of scope.
    if (c_.has_dynamic_refs && (scope == nullptr || scope->resource != n.resource)) {
      const Scope entered{scope, n.resource};
      return keywords(n, v, at, frame, &entered, ev);
    }
    return keywords(n, v, at, frame, scope, ev);
  }

 private:
  // Reads out_, so callers test collect_ first. After a failure each caller leaves as soon as this
  // is true, which means a keyword starts with room for at least one error and the list does not
  // grow past max_errors_.
  bool full() const { return max_errors_ != 0 && out_->size() >= max_errors_; }

  // The returned reference points into *out_ and lasts only until the next error is appended, so
  // callers fill in extra fields such as property or branches straight away.
  ValidationError& add(ErrorKind kind, std::string location, const json::Value* value,
                       const InstancePath* at, const RefFrame* frame, std::string message) {
    ValidationError& e = out_->emplace_back();
    e.kind = kind;
    e.instance_location = instance_location(at);
    // Must run before the next statement, which moves location away.
    e.keyword_location = keyword_location(location, frame);
    e.schema_location = std::move(location);
    e.message = std::move(message);
    // An aliasing shared_ptr: it points at the keyword's value but shares ownership of the whole
    // compiled schema, so an error stays usable after the Schema it came from is gone.
    e.keyword_value = std::shared_ptr<const json::Value>(*owner_, value);
    return e;
  }

  ValidationError& add(ErrorKind kind, const Node& n, const Keyword& k, const InstancePath* at,
                       const RefFrame* frame, std::string message) {
    return add(kind, detail::keyword_location(n, k), k.value, at, frame, std::move(message));
  }

  bool keywords(const Node& n, const json::Value& v, const InstancePath* at, const RefFrame* frame,
                const Scope* scope, Evaluated* ev) {
    if (n.collects) return collecting_keywords(n, v, at, frame, scope, ev);
    bool valid = true;
    // The order of n.keywords matters: unevaluatedProperties and unevaluatedItems read the marks
    // left by the keywords before them, so they have to come after every keyword that marks.
    for (const Keyword& k : n.keywords) {
      if (!keyword(n, k, v, at, frame, scope, ev)) {
        valid = false;
        // The check stops at the first failure. The collecting walk goes on to the next keyword so
        // that independent failures are all reported, until the list is full.
        if (!collect_ || full()) return false;
      }
    }
    return valid;
  }

  // A schema with unevaluated*: its keywords see only what its own keywords evaluated, and what
  // it evaluated (unevaluated* included) counts for the schemas above when it holds.
  bool collecting_keywords(const Node& n, const json::Value& v, const InstancePath* at, const RefFrame* frame,
                           const Scope* scope, Evaluated* ev) {
    // Starts empty instead of reusing ev, so marks made by neighbouring keywords of an enclosing
    // schema cannot hide a member from this schema's unevaluated keywords. It also guarantees
    // those keywords a non-null record when the caller passed none.
    Evaluated own;
    bool valid = true;
    for (const Keyword& k : n.keywords) {
      if (!keyword(n, k, v, at, frame, scope, &own)) {
        valid = false;
        if (!collect_ || full()) return false;
      }
    }
    if (valid && ev != nullptr) ev->merge(own);
    return valid;
  }

  // The yes-or-no answer of a subschema, whatever the mode.
  bool quick(NodeId id, const json::Value& v, const Scope* scope, Evaluated* ev = nullptr) {
    // Switches the same evaluator to check mode for one subtree and then restores the former mode,
    // so nested calls work too. The path and reference frames are null because only error text
    // needs them; scope is still passed since it can change where a `$dynamicRef` leads, and so
    // the answer.
    const bool collect = collect_;
    collect_ = false;
    const bool valid = node(id, v, nullptr, nullptr, scope, ev);
    collect_ = collect;
    return valid;
  }

  // A subschema applied in place whose failure does not fail the keyword: what it evaluated
  // counts only when it holds.
  bool quick_kept(NodeId id, const json::Value& v, const Scope* scope, Evaluated* ev) {
    // With no record to fill, the scratch record and the merge are skipped.
    return ev == nullptr ? quick(id, v, scope) : quick_merged(id, v, scope, *ev);
  }

  bool quick_merged(NodeId id, const json::Value& v, const Scope* scope, Evaluated& ev) {
    // The branch marks a scratch record because it may mark some members and then fail; writing
    // straight into ev would leave those marks behind.
    Evaluated branch;
    const bool valid = quick(id, v, scope, &branch);
    if (valid) ev.merge(branch);
    return valid;
  }

  // Runs each branch on its own error list.
  std::vector<std::vector<ValidationError>> branch_errors(const std::vector<NodeId>& subs,
                                                          const json::Value& v,
                                                          const InstancePath* at,
                                                          const RefFrame* frame, const Scope* scope) {
    // Sized up front so that the address of each inner list stays fixed and branches[i] belongs to
    // subs[i]. The error limit applies to each inner list by itself: with a limit of 10 and three
    // branches, up to 30 errors can hang below the one error the caller adds.
    std::vector<std::vector<ValidationError>> branches(subs.size());
    for (std::size_t i = 0; i < subs.size(); ++i) {
      Evaluator sub(*owner_, true, max_errors_, &branches[i]);
      sub.node(subs[i], v, at, frame, scope, nullptr);
    }
    return branches;
  }

  // The branches worth trying: with a discriminator, only those whose const matches the value's
  // member (the others fail on that const); otherwise all of them.
  template <class F>
  void for_each_candidate(const Keyword& k, const json::Value& v, F&& f) {
    // The callback returns false to stop the loop. Only an object that has the discriminator
    // member takes the short path; another kind of value, or an object without that member, falls
    // through to trying every branch.
    if (!k.discriminator.empty()) {
      if (const auto* object = v.if_object()) {
        if (const auto* member = object->if_contains(k.discriminator)) {
          // A member that is not a string can match none of the listed texts, so no branch is
          // tried and the caller sees zero matches.
          if (!member->is_string()) return;
          std::string_view text = view(member->get_string());
          // by_const must be sorted by text for this search. The comparison ignores the index, so
          // branches sharing a const are all found: with (cat, 0), (cat, 2), (dog, 1) the text
          // "cat" tries subs[0] and subs[2].
          auto range = std::equal_range(
              k.by_const.begin(), k.by_const.end(), std::pair<std::string_view, std::uint32_t>(text, 0),
              [](const auto& a, const auto& b) { return a.first < b.first; });
          for (auto it = range.first; it != range.second; ++it) {
            if (!f(k.subs[it->second])) return;
          }
          return;
        }
      }
    }
    for (NodeId sub : k.subs) {
      if (!f(sub)) return;
    }
  }

  // Decides one keyword. Keywords that concern one kind of value return true for any other kind,
  // so minLength holds for a number. ev is handed on only to subschemas applied to v itself; those
  // applied to a member or an item get null, because marks are positions within v and a child's
  // positions would mean something else.
  bool keyword(const Node& n, const Keyword& k, const json::Value& v, const InstancePath* at,
               const RefFrame* frame, const Scope* scope, Evaluated* ev) {
    switch (k.op) {
      case Op::type: {
        // One shared bit is enough, so a keyword listing several types accepts a value of any of
        // them.
        if ((type_bits_of(v) & k.types) != 0) return true;
        if (collect_) {
          std::string names;
          if (k.value->is_string()) {
            names = "type " + render(*k.value);
          } else {
            names = "types ";
            for (std::size_t i = 0; i < k.value->get_array().size(); ++i) {
              if (i != 0) names += ", ";
              names += render(k.value->get_array()[i]);
            }
          }
          add(ErrorKind::type, n, k, at, frame, render(v) + " is not of " + names);
        }
        return false;
      }
      case Op::enum_: {
        for (const auto& option : k.value->get_array()) {
          if (equal(v, option)) return true;
        }
        if (collect_) add(ErrorKind::enum_, n, k, at, frame, render(v) + " is not one of " + render(*k.value));
        return false;
      }
      case Op::const_:
        if (equal(v, *k.value)) return true;
        if (collect_) add(ErrorKind::const_, n, k, at, frame, render(*k.value) + " was expected");
        return false;
      case Op::multiple_of:
        if (!is_number(v) || is_multiple(v, *k.number)) return true;
        if (collect_) {
          add(ErrorKind::multiple_of, n, k, at, frame, render(v) + " is not a multiple of " + render(*k.number));
        }
        return false;
      case Op::minimum:
      case Op::maximum:
      case Op::exclusive_minimum:
      case Op::exclusive_maximum: {
        if (!is_number(v)) return true;
        // The sign of c tells where the value stands against the bound. With a bound of 5, the
        // value 5 gives 0, which satisfies minimum and maximum but neither exclusive form; the
        // value 3 gives a negative c and fails both minimum forms.
        int c = compare_numbers(v, *k.number);
        bool ok = k.op == Op::minimum            ? c >= 0
                  : k.op == Op::maximum          ? c <= 0
                  : k.op == Op::exclusive_minimum ? c > 0
                                                  : c < 0;
        if (ok) return true;
        if (collect_) {
          std::string bound = render(*k.number);
          switch (k.op) {
            case Op::minimum:
              add(ErrorKind::minimum, n, k, at, frame, render(v) + " is less than the minimum of " + bound);
              break;
            case Op::maximum:
              add(ErrorKind::maximum, n, k, at, frame, render(v) + " is greater than the maximum of " + bound);
              break;
            case Op::exclusive_minimum:
              add(ErrorKind::exclusive_minimum, n, k, at, frame,
                  render(v) + " is less than or equal to the minimum of " + bound);
              break;
            // Only exclusive_maximum can get here, as the outer case admits just these four
            // operations.
            default:
              add(ErrorKind::exclusive_maximum, n, k, at, frame,
                  render(v) + " is greater than or equal to the maximum of " + bound);
              break;
          }
        }
        return false;
      }
      case Op::min_length:
      case Op::max_length: {
        const auto* s = v.if_string();
        if (s == nullptr) return true;
        std::string_view text = view(*s);
        bool ok;
        if (k.op == Op::max_length) {
          // A text never holds more characters than bytes.
          ok = text.size() <= k.count || unicode::count_scalars(text) <= k.count;
        } else {
          // Fewer bytes than the bound already means fewer characters, so counting is skipped
          // then. Enough bytes proves nothing: "é" takes two bytes in UTF-8 but is one character,
          // so with minLength 2 it passes the size test and fails the count.
          ok = text.size() >= k.count && unicode::count_scalars(text) >= k.count;
        }
        if (ok) return true;
        if (collect_) {
          if (k.op == Op::min_length) {
            add(ErrorKind::min_length, n, k, at, frame,
                render(v) + " is shorter than " + plural(k.count, "character", "characters"));
          } else {
            add(ErrorKind::max_length, n, k, at, frame,
                render(v) + " is longer than " + plural(k.count, "character", "characters"));
          }
        }
        return false;
      }
      case Op::pattern: {
        const auto* s = v.if_string();
        if (s == nullptr || k.regex.search(view(*s))) return true;
        if (collect_) add(ErrorKind::pattern, n, k, at, frame, render(v) + " does not match " + render(*k.value));
        return false;
      }
      case Op::properties: {
        const auto* object = v.if_object();
        if (object == nullptr) return true;
        bool valid = true;
        std::size_t index = 0;
        // Loops over the value's members and looks each one up in props, which must be sorted by
        // name. Names the schema lists but the value lacks are simply not visited; reporting them
        // is left to required.
        for (const auto& member : *object) {
          std::string_view name = member.key();
          // Advanced for every member, including those skipped below, because the mark is the
          // member's position in the object and unevaluated_properties counts positions the same
          // way.
          const std::size_t i = index++;
          auto it = std::lower_bound(k.props.begin(), k.props.end(), name,
                                     [](const auto& p, std::string_view wanted) { return p.first < wanted; });
          if (it == k.props.end() || it->first != name) continue;
          if (ev != nullptr) ev->mark(i, object->size());
          InstancePath here{at, name};
          if (!node(it->second, member.value(), &here, frame, scope, nullptr)) {
            valid = false;
            if (!collect_ || full()) return false;
          }
        }
        return valid;
      }
      case Op::pattern_properties: {
        const auto* object = v.if_object();
        if (object == nullptr) return true;
        bool valid = true;
        std::size_t index = 0;
        for (const auto& member : *object) {
          const std::size_t i = index++;
          InstancePath here{at, member.key()};
          // There is no stop at the first match: a member whose name matches several patterns must
          // hold under the schema of each.
          for (const auto& [regex, sub] : k.pattern_props) {
            if (!regex.search(member.key())) continue;
            if (ev != nullptr) ev->mark(i, object->size());
            if (!node(sub, member.value(), &here, frame, scope, nullptr)) {
              valid = false;
              if (!collect_ || full()) return false;
            }
          }
        }
        return valid;
      }
      case Op::additional_properties:
        return additional_properties(n, k, v, at, frame, scope, ev);
      case Op::property_names: {
        const auto* object = v.if_object();
        if (object == nullptr) return true;
        bool valid = true;
        for (const auto& member : *object) {
          // A schema applies to JSON values, so the name is wrapped in a string value, which costs
          // an allocation per member even when the name passes.
          json::Value name(json::String(member.key()));
          if (quick(k.subs[0], name, scope)) continue;
          valid = false;
          if (!collect_) return false;
          std::vector<ValidationError> inner;
          // The failing name is evaluated again, this time into a separate list, so that its
          // errors hang below a single property_names error instead of standing beside it. The
          // path stays that of the object, as a name has no location of its own.
          Evaluator sub(*owner_, true, max_errors_, &inner);
          sub.node(k.subs[0], name, at, frame, scope, nullptr);
          std::string message = "Property name " + quote(member.key()) + " is not valid";
          if (!inner.empty()) message += ": " + inner.front().message;
          ValidationError& e = add(ErrorKind::property_names, n, k, at, frame, std::move(message));
          e.property = std::string(member.key());
          e.branches.push_back(std::move(inner));
          if (full()) return false;
        }
        return valid;
      }
      case Op::required: {
        const auto* object = v.if_object();
        if (object == nullptr) return true;
        bool valid = true;
        for (std::string_view name : k.names) {
          if (object->contains(name)) continue;
          valid = false;
          if (!collect_) return false;
          add(ErrorKind::required, n, k, at, frame, quote(name) + " is a required property").property = name;
          if (full()) return false;
        }
        return valid;
      }
      case Op::dependent_required: {
        const auto* object = v.if_object();
        if (object == nullptr) return true;
        bool valid = true;
        for (const auto& [trigger, names] : k.deps) {
          if (!object->contains(trigger)) continue;
          for (std::string_view name : names) {
            if (object->contains(name)) continue;
            valid = false;
            if (!collect_) return false;
            add(ErrorKind::dependent_required, n, k, at, frame,
                quote(name) + " is required when " + quote(trigger) + " is present")
                .property = name;
            if (full()) return false;
          }
        }
        return valid;
      }
      case Op::dependent_schemas: {
        const auto* object = v.if_object();
        if (object == nullptr) return true;
        bool valid = true;
        for (const auto& [trigger, sub] : k.dep_schemas) {
          if (!object->contains(trigger)) continue;
          // The subschema looks at the whole object rather than at the trigger member, so both the
          // path and ev are passed on unchanged.
          if (!node(sub, v, at, frame, scope, ev)) {
            valid = false;
            if (!collect_ || full()) return false;
          }
        }
        return valid;
      }
      case Op::min_properties:
      case Op::max_properties: {
        const auto* object = v.if_object();
        if (object == nullptr) return true;
        if (k.op == Op::min_properties ? object->size() >= k.count : object->size() <= k.count) return true;
        if (collect_) {
          if (k.op == Op::min_properties) {
            add(ErrorKind::min_properties, n, k, at, frame,
                render(v) + " has fewer than " + plural(k.count, "property", "properties"));
          } else {
            add(ErrorKind::max_properties, n, k, at, frame,
                render(v) + " has more than " + plural(k.count, "property", "properties"));
          }
        }
        return false;
      }
      case Op::prefix_items:
      case Op::items:
      case Op::additional_items: {
        const auto* array = v.if_array();
        if (array == nullptr) return true;
        // prefixItems covers positions from 0 with one schema each, up to the shorter of the array
        // and the list; the other two start at k.count and use one schema for the rest. For five
        // items with two prefix schemas and a count of 2, the former covers 0 and 1 and the latter
        // 2 to 4. A start at or past the end checks nothing and passes.
        std::size_t begin = k.op == Op::prefix_items ? 0 : static_cast<std::size_t>(k.count);
        std::size_t end = k.op == Op::prefix_items ? std::min(array->size(), k.subs.size()) : array->size();
        bool valid = true;
        for (std::size_t i = begin; i < end; ++i) {
          if (ev != nullptr) ev->mark(i, array->size());
          InstancePath here{at, {}, i, true};
          NodeId sub = k.op == Op::prefix_items ? k.subs[i] : k.subs[0];
          if (!node(sub, (*array)[i], &here, frame, scope, nullptr)) {
            valid = false;
            if (!collect_ || full()) return false;
          }
        }
        return valid;
      }
      case Op::contains: {
        const auto* array = v.if_array();
        if (array == nullptr) return true;
        std::uint64_t matched = 0;
        for (std::size_t i = 0; i < array->size(); ++i) {
          if (!quick(k.subs[0], (*array)[i], scope)) continue;
          ++matched;
          // Below unevaluatedItems every matching item counts, so the count does not stop early.
          if (ev != nullptr) {
            // Stopping early is possible once the answer is settled: with a maximum, when it is
            // exceeded; without one, when the minimum is reached. For a minimum of 2, the loop
            // ends at the second match, but with a maximum of 3 it must run on until a fourth
            // match or the end.
            ev->mark(i, array->size());
          } else if (k.has_max_contains ? matched > k.max_contains : matched >= k.min_contains) {
            break;
          }
        }
        if (matched >= k.min_contains && (!k.has_max_contains || matched <= k.max_contains)) return true;
        if (collect_) {
          std::string message = render(v);
          if (matched > k.max_contains) {
            message += " contains more than " + plural(k.max_contains, "item", "items") +
                       " valid under the contains schema";
          } else if (k.min_contains == 1) {
            message += " does not contain an item valid under the contains schema";
          } else {
            message += " contains fewer than " + plural(k.min_contains, "item", "items") +
                       " valid under the contains schema";
          }
          add(ErrorKind::contains, n, k, at, frame, std::move(message));
        }
        return false;
      }
      case Op::min_items:
      case Op::max_items: {
        const auto* array = v.if_array();
        if (array == nullptr) return true;
        if (k.op == Op::min_items ? array->size() >= k.count : array->size() <= k.count) return true;
        if (collect_) {
          if (k.op == Op::min_items) {
            add(ErrorKind::min_items, n, k, at, frame,
                render(v) + " has fewer than " + plural(k.count, "item", "items"));
          } else {
            add(ErrorKind::max_items, n, k, at, frame,
                render(v) + " has more than " + plural(k.count, "item", "items"));
          }
        }
        return false;
      }
      case Op::unique_items: {
        const auto* array = v.if_array();
        if (array == nullptr || !has_duplicates(*array)) return true;
        if (collect_) add(ErrorKind::unique_items, n, k, at, frame, render(v) + " has non-unique elements");
        return false;
      }
      case Op::all_of: {
        bool valid = true;
        for (NodeId sub : k.subs) {
          // Branches mark ev directly, without a scratch record. If one fails, the failure travels
          // up to quick_merged or collecting_keywords, which then does not merge the marks.
          if (!node(sub, v, at, frame, scope, ev)) {
            valid = false;
            if (!collect_ || full()) return false;
          }
        }
        return valid;
      }
      case Op::any_of: {
        bool valid = false;
        for_each_candidate(k, v, [&](NodeId sub) {
          // Returning true asks for the next branch. Without ev the first branch that holds
          // settles the answer and ends the loop.
          if (!quick_kept(sub, v, scope, ev)) return true;
          valid = true;
          return ev != nullptr;  // every branch that holds adds what it evaluated
        });
        if (valid) return true;
        if (collect_) {
          // Runs all of k.subs, not just the candidates a discriminator left, so the position of
          // an inner list is the position of its branch in the schema. This second pass happens
          // only after failure, which keeps the passing case free of error lists.
          auto branches = branch_errors(k.subs, v, at, frame, scope);
          add(ErrorKind::any_of, n, k, at, frame,
              render(v) + " is not valid under any of the schemas listed in anyOf")
              .branches = std::move(branches);
        }
        return false;
      }
      case Op::one_of: {
        std::size_t valid = 0;
        // Goes on until a second branch holds, so valid ends as 0, 1 or 2, where 2 means at least
        // two. A failing branch does not reach the increment.
        for_each_candidate(k, v, [&](NodeId sub) { return !(quick_kept(sub, v, scope, ev) && ++valid > 1); });
        if (valid == 1) return true;
        if (collect_) {
          if (valid == 0) {
            auto branches = branch_errors(k.subs, v, at, frame, scope);
            add(ErrorKind::one_of_not_valid, n, k, at, frame,
                render(v) + " is not valid under any of the schemas listed in oneOf")
                .branches = std::move(branches);
          } else {
            add(ErrorKind::one_of_multiple_valid, n, k, at, frame,
                render(v) + " is valid under more than one of the schemas listed in oneOf");
          }
        }
        return false;
      }
      case Op::not_:
        // No record is passed: what a negated schema evaluated does not count for the schemas
        // above.
        if (!quick(k.subs[0], v, scope)) return true;
        if (collect_) add(ErrorKind::not_, n, k, at, frame, render(v) + " must not be valid under the not schema");
        return false;
      case Op::if_: {
        // subs holds the condition, then the branch for success and the branch for failure, with
        // kNoNode for an absent one. The condition runs quietly because its failure is no error,
        // while the chosen branch runs in the current mode and reports its own errors.
        NodeId branch = quick_kept(k.subs[0], v, scope, ev) ? k.subs[1] : k.subs[2];
        return branch == detail::kNoNode || node(branch, v, at, frame, scope, ev);
      }
      case Op::ref: {
        // The value and its path stay the same; only the chain of references grows, so an error
        // below can give the keyword location by way of this reference.
        RefFrame next{frame, &n, &k, &c_.nodes[k.subs[0]]};
        return node(k.subs[0], v, at, &next, scope, ev);
      }
      case Op::dynamic_ref: {
        const NodeId target = dynamic_target(k, scope);
        RefFrame next{frame, &n, &k, &c_.nodes[target]};
        return node(target, v, at, &next, scope, ev);
      }
      case Op::unevaluated_properties:
        return unevaluated_properties(n, k, v, at, frame, scope, ev);
      case Op::unevaluated_items:
        return unevaluated_items(n, k, v, at, frame, scope, ev);
    }
    return true;
  }

  // Applies the subschema to the members that no sibling properties or patternProperties covers.
  // It finds these from its own copy of the names and patterns, so it does not depend on marks or
  // on running after those siblings.
  bool additional_properties(const Node& n, const Keyword& k, const json::Value& v,
                             const InstancePath* at, const RefFrame* frame, const Scope* scope, Evaluated* ev) {
    const auto* object = v.if_object();
    if (object == nullptr) return true;
    const Node& sub = c_.nodes[k.subs[0]];
    // Every member is evaluated, by a sibling or by this keyword.
    if (ev != nullptr) ev->mark_all();
    // Must follow the marking above: a subschema of `true` checks nothing, yet it still makes
    // every member evaluated.
    if (sub.is_bool && sub.bool_value) return true;
    bool valid = true;
    std::vector<std::string> unexpected;
    for (const auto& member : *object) {
      std::string_view name = member.key();
      // The names and patterns of the sibling properties and patternProperties.
      if (std::binary_search(k.sorted_names.begin(), k.sorted_names.end(), name)) continue;
      if (std::any_of(k.pattern_props.begin(), k.pattern_props.end(),
                      [&](const auto& p) { return p.first.search(name); })) {
        continue;
      }
      if (sub.is_bool) {  // false: the member is refused outright
        valid = false;
        if (!collect_) return false;
        // Refused names are gathered into one error after the loop rather than one each. This list
        // fills only when the subschema is `false`, so the two kinds of failure do not mix.
        unexpected.emplace_back(name);
        continue;
      }
      InstancePath here{at, name};
      if (!node(k.subs[0], member.value(), &here, frame, scope, nullptr)) {
        valid = false;
        if (!collect_ || full()) return false;
      }
    }
    if (!unexpected.empty()) {
      // std::move is only a cast here; the list is still whole while the message is built and is
      // emptied by the assignment after add() returns.
      add(ErrorKind::additional_properties, n, k, at, frame,
          "Additional properties are not allowed (" + unexpected_list(unexpected) + ")")
          .unexpected = std::move(unexpected);
    }
    return valid;
  }

  // The outermost resource in the dynamic scope that declares the anchor, else the static target.
  NodeId dynamic_target(const Keyword& k, const Scope* scope) const {
    NodeId target = k.subs[0];
    if (k.anchor.empty()) return target;
    // Walks from the innermost scope outwards and overwrites the target on each match, without
    // stopping, so the outermost declaration wins. If the inner resource maps the anchor to node 7
    // and the outer one to node 3, the result is 3.
    for (; scope != nullptr; scope = scope->up) {
      for (const auto& [name, node] : c_.resources[scope->resource].dynamic_anchors) {
        if (name == k.anchor) target = node;
      }
    }
    return target;
  }

  // Checks the members left unmarked by the keywords that ran before it. ev is used without a null
  // test, so a node holding this keyword must have collects set, which makes collecting_keywords
  // supply a record.
  bool unevaluated_properties(const Node& n, const Keyword& k, const json::Value& v, const InstancePath* at,
                              const RefFrame* frame, const Scope* scope, Evaluated* ev) {
    const auto* object = v.if_object();
    if (object == nullptr) return true;
    const Node& sub = c_.nodes[k.subs[0]];
    bool valid = true;
    std::vector<std::string> unexpected;
    std::size_t i = 0;
    for (const auto& member : *object) {
      // The increment happens for marked members too, keeping i in step with the positions that
      // were marked. With members a, b, c and only position 0 marked, b and c are the ones
      // checked.
      if (ev->marked(i++)) continue;
      if (sub.is_bool) {
        if (sub.bool_value) continue;
        valid = false;
        if (!collect_) return false;
        unexpected.emplace_back(member.key());
        continue;
      }
      InstancePath here{at, member.key()};
      if (!node(k.subs[0], member.value(), &here, frame, scope, nullptr)) {
        valid = false;
        if (!collect_ || full()) return false;
      }
    }
    // Marks everything only on success, so an enclosing schema's unevaluated keyword then finds
    // nothing left to check.
    if (valid) ev->mark_all();
    if (!unexpected.empty()) {
      add(ErrorKind::unevaluated_properties, n, k, at, frame,
          "Unevaluated properties are not allowed (" + unexpected_list(unexpected) + ")")
          .unexpected = std::move(unexpected);
    }
    return valid;
  }

  // The counterpart for arrays, with the same need for a non-null ev and for running after the
  // keywords that mark items.
  bool unevaluated_items(const Node& n, const Keyword& k, const json::Value& v, const InstancePath* at,
                         const RefFrame* frame, const Scope* scope, Evaluated* ev) {
    const auto* array = v.if_array();
    if (array == nullptr) return true;
    const Node& sub = c_.nodes[k.subs[0]];
    bool valid = true;
    std::vector<std::string> unexpected;
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (ev->marked(i)) continue;
      if (sub.is_bool) {
        if (sub.bool_value) continue;
        valid = false;
        if (!collect_) return false;
        // An item has no name to list, so its rendered value stands in the message.
        unexpected.push_back(render((*array)[i]));
        continue;
      }
      InstancePath here{at, {}, i, true};
      if (!node(k.subs[0], (*array)[i], &here, frame, scope, nullptr)) {
        valid = false;
        if (!collect_ || full()) return false;
      }
    }
    if (valid) ev->mark_all();
    if (!unexpected.empty()) {
      std::string list;
      for (std::size_t i = 0; i < unexpected.size(); ++i) list += (i != 0 ? ", " : "") + unexpected[i];
      add(ErrorKind::unevaluated_items, n, k, at, frame,
          "Unevaluated items are not allowed (" + list + (unexpected.size() == 1 ? " was" : " were") + " unexpected)");
    }
    return valid;
  }

  const std::shared_ptr<const Compiled>* owner_;  // for errors' keyword values
  const Compiled& c_;
  // Changes during a walk: quick() clears it for a subtree and puts it back.
  bool collect_;
  std::size_t max_errors_;
  std::vector<ValidationError>* out_;
};

}  // namespace

// Node 0 is the root schema. The null list is never read, since collect_ starts false and quick()
// only restores the value it found.
bool Schema::is_valid(const json::Value& instance) const {
  Evaluator e(impl_, false, 0, nullptr);
  return e.node(0, instance, nullptr, nullptr, nullptr, nullptr);
}

// The boolean result can be dropped because in collecting mode every failure leads to at least one
// error, so an empty list means the value is valid. A limit of 0 collects them all.
std::vector<ValidationError> Schema::validate(const json::Value& instance, std::size_t max_errors) const {
  std::vector<ValidationError> errors;
  Evaluator e(impl_, true, max_errors, &errors);
  e.node(0, instance, nullptr, nullptr, nullptr, nullptr);
  return errors;
}

}  // namespace kovra::json_schema
