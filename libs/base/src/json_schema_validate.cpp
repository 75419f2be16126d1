// Evaluating a compiled JSON Schema against a value.
//
// Two modes share one walk: the yes-or-no check stops at the first failing keyword and builds
// nothing; the collecting walk builds an error per failure. Locations are kept as chains of
// stack frames and only turned into text when an error is built, so a passing value allocates
// nothing (propertyNames aside).

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "json_schema_internal.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::json_schema {

namespace {

using detail::Compiled;
using detail::Keyword;
using detail::Node;
using detail::NodeId;
using detail::Op;

static_assert(std::numeric_limits<long double>::digits >= 64,
              "exact comparison of 64-bit integers with doubles needs a 64-bit mantissa");

std::string_view view(const json::String& s) { return std::string_view(s.data(), s.size()); }

bool is_number(const json::Value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

long double as_long_double(const json::Value& v) {
  if (v.is_int64()) return static_cast<long double>(v.get_int64());
  if (v.is_uint64()) return static_cast<long double>(v.get_uint64());
  return static_cast<long double>(v.get_double());
}

// Numbers compare by their mathematical value (1 equals 1.0), exactly over the 64-bit ranges.
int compare_numbers(const json::Value& a, const json::Value& b) {
  long double x = as_long_double(a), y = as_long_double(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool equal(const json::Value& a, const json::Value& b) {
  if (is_number(a) && is_number(b)) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::null: return true;
    case json::Kind::bool_: return a.get_bool() == b.get_bool();
    case json::Kind::string: return a.get_string() == b.get_string();
    case json::Kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equal(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const auto* other = y.if_contains(m.key());
        if (other == nullptr || !equal(m.value(), *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// A hash that agrees with `equal`: numbers of equal value hash alike, member order is ignored.
std::size_t hash_value(const json::Value& v) {
  auto mix = [](std::size_t h, std::size_t x) { return h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); };
  switch (v.kind()) {
    case json::Kind::null: return 1;
    case json::Kind::bool_: return v.get_bool() ? 3 : 2;
    case json::Kind::string: return std::hash<std::string_view>()(view(v.get_string()));
    case json::Kind::int64:
    case json::Kind::uint64:
    case json::Kind::double_: {
      long double x = as_long_double(v);
      return std::hash<long double>()(x == 0 ? 0.0L : x);
    }
    case json::Kind::array: {
      std::size_t h = 5;
      for (const auto& e : v.get_array()) h = mix(h, hash_value(e));
      return h;
    }
    case json::Kind::object: {
      std::size_t h = 7;
      for (const auto& m : v.get_object()) {
        h += mix(std::hash<std::string_view>()(m.key()), hash_value(m.value()));
      }
      return h;
    }
  }
  return 0;
}

bool has_duplicates(const json::Array& items) {
  if (items.size() <= 16) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        if (equal(items[i], items[j])) return true;
      }
    }
    return false;
  }
  std::vector<std::pair<std::size_t, std::size_t>> hashed;  // (hash, index)
  hashed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) hashed.emplace_back(hash_value(items[i]), i);
  std::sort(hashed.begin(), hashed.end());
  for (std::size_t i = 0; i < hashed.size(); ++i) {
    for (std::size_t j = i + 1; j < hashed.size() && hashed[j].first == hashed[i].first; ++j) {
      if (equal(items[hashed[i].second], items[hashed[j].second])) return true;
    }
  }
  return false;
}

bool is_integer(const json::Value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  double d = v.get_double();
  return std::isfinite(d) && std::trunc(d) == d;
}

std::uint8_t type_bits_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return detail::kNull;
    case json::Kind::bool_: return detail::kBoolean;
    case json::Kind::object: return detail::kObject;
    case json::Kind::array: return detail::kArray;
    case json::Kind::string: return detail::kString;
    case json::Kind::int64:
    case json::Kind::uint64: return detail::kNumber | detail::kInteger;
    case json::Kind::double_: return is_integer(v) ? (detail::kNumber | detail::kInteger) : detail::kNumber;
  }
  return 0;
}

bool is_multiple(const json::Value& v, const json::Value& m) {
  if (is_integer(m) && (v.is_int64() || v.is_uint64())) {
    long double divisor = as_long_double(m);
    if (divisor <= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
      auto d = static_cast<std::uint64_t>(divisor);
      std::uint64_t magnitude = v.is_uint64() ? v.get_uint64()
                                : v.get_int64() < 0 ? 0 - static_cast<std::uint64_t>(v.get_int64())
                                                    : static_cast<std::uint64_t>(v.get_int64());
      return magnitude % d == 0;
    }
  }
  long double q = as_long_double(v) / as_long_double(m);
  return std::isfinite(static_cast<double>(q)) && std::trunc(q) == q;
}

// Compact text of a value for a message, cut after 100 characters.
std::string render(const json::Value& v) {
  std::string text;
  if (const auto* s = v.if_string(); s != nullptr && s->size() > 400) {
    // A long text (an image's base64, say) is cut before it is written.
    std::string_view head = view(*s).substr(0, unicode::prefix_bytes(view(*s), 200));
    text = json::to_string(json::Value(json::String(head)));
  } else {
    text = json::to_string(v);
  }
  std::size_t keep = unicode::prefix_bytes(text, 100);
  if (keep < text.size()) {
    text.resize(keep);
    text += "...";
  }
  return text;
}

std::string quote(std::string_view s) { return render(json::Value(json::String(s))); }

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Where the walk stands in the value.
struct InstancePath {
  const InstancePath* up = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

// One "$ref" the walk went through.
struct RefFrame {
  const RefFrame* up = nullptr;
  const Node* node = nullptr;  // the node holding the "$ref"
  const Keyword* ref = nullptr;
  const Node* target = nullptr;
};

std::string instance_location(const InstancePath* path) {
  std::vector<const InstancePath*> chain;
  for (; path != nullptr; path = path->up) chain.push_back(path);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    out += (*it)->is_index ? std::to_string((*it)->index) : escape_pointer_segment((*it)->key);
  }
  return out;
}

// The keyword's place along the evaluation path: the "$ref" keywords taken, then the keyword's
// place below the last reference's target.
std::string keyword_location(const std::string& absolute, const RefFrame* frame) {
  if (frame == nullptr) return absolute;
  const std::string& base = frame->target->location;
  if (absolute.compare(0, base.size(), base) != 0) return absolute;
  return keyword_location(detail::keyword_location(*frame->node, *frame->ref), frame->up) +
         absolute.substr(base.size());
}

class Evaluator {
 public:
  Evaluator(const std::shared_ptr<const Compiled>& compiled, bool collect, std::size_t max_errors,
            std::vector<ValidationError>* out)
      : owner_(&compiled), c_(*compiled), collect_(collect), max_errors_(max_errors), out_(out) {}

  bool node(NodeId id, const json::Value& v, const InstancePath* at, const RefFrame* frame) {
    const Node& n = c_.nodes[id];
    if (n.is_bool) {
      if (!n.bool_value && collect_) {
        add(ErrorKind::false_schema, n.location, n.source, at, frame,
            "False schema does not allow " + render(v));
      }
      return n.bool_value;
    }
    bool valid = true;
    for (const Keyword& k : n.keywords) {
      if (!keyword(n, k, v, at, frame)) {
        valid = false;
        if (!collect_ || full()) return false;
      }
    }
    return valid;
  }

 private:
  bool full() const { return max_errors_ != 0 && out_->size() >= max_errors_; }

  ValidationError& add(ErrorKind kind, std::string location, const json::Value* value,
                       const InstancePath* at, const RefFrame* frame, std::string message) {
    ValidationError& e = out_->emplace_back();
    e.kind = kind;
    e.instance_location = instance_location(at);
    e.keyword_location = keyword_location(location, frame);
    e.schema_location = std::move(location);
    e.message = std::move(message);
    e.keyword_value = std::shared_ptr<const json::Value>(*owner_, value);
    return e;
  }

  ValidationError& add(ErrorKind kind, const Node& n, const Keyword& k, const InstancePath* at,
                       const RefFrame* frame, std::string message) {
    return add(kind, detail::keyword_location(n, k), k.value, at, frame, std::move(message));
  }

  // The yes-or-no answer of a subschema, whatever the mode.
  bool quick(NodeId id, const json::Value& v) {
    const bool collect = collect_;
    collect_ = false;
    const bool valid = node(id, v, nullptr, nullptr);
    collect_ = collect;
    return valid;
  }

  // Runs each branch on its own error list.
  std::vector<std::vector<ValidationError>> branch_errors(const std::vector<NodeId>& subs,
                                                          const json::Value& v,
                                                          const InstancePath* at,
                                                          const RefFrame* frame) {
    std::vector<std::vector<ValidationError>> branches(subs.size());
    for (std::size_t i = 0; i < subs.size(); ++i) {
      Evaluator sub(*owner_, true, max_errors_, &branches[i]);
      sub.node(subs[i], v, at, frame);
    }
    return branches;
  }

  // The branches worth trying: with a discriminator, only those whose const matches the value's
  // member (the others fail on that const); otherwise all of them.
  template <class F>
  void for_each_candidate(const Keyword& k, const json::Value& v, F&& f) {
    if (!k.discriminator.empty()) {
      if (const auto* object = v.if_object()) {
        if (const auto* member = object->if_contains(k.discriminator)) {
          if (!member->is_string()) return;
          std::string_view text = view(member->get_string());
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

  bool keyword(const Node& n, const Keyword& k, const json::Value& v, const InstancePath* at,
               const RefFrame* frame) {
    switch (k.op) {
      case Op::type: {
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
        for (const auto& member : *object) {
          std::string_view name = member.key();
          auto it = std::lower_bound(k.props.begin(), k.props.end(), name,
                                     [](const auto& p, std::string_view wanted) { return p.first < wanted; });
          if (it == k.props.end() || it->first != name) continue;
          InstancePath here{at, name};
          if (!node(it->second, member.value(), &here, frame)) {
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
        for (const auto& member : *object) {
          InstancePath here{at, member.key()};
          for (const auto& [regex, sub] : k.pattern_props) {
            if (!regex.search(member.key())) continue;
            if (!node(sub, member.value(), &here, frame)) {
              valid = false;
              if (!collect_ || full()) return false;
            }
          }
        }
        return valid;
      }
      case Op::additional_properties:
        return additional_properties(n, k, v, at, frame);
      case Op::property_names: {
        const auto* object = v.if_object();
        if (object == nullptr) return true;
        bool valid = true;
        for (const auto& member : *object) {
          json::Value name(json::String(member.key()));
          if (quick(k.subs[0], name)) continue;
          valid = false;
          if (!collect_) return false;
          std::vector<ValidationError> inner;
          Evaluator sub(*owner_, true, max_errors_, &inner);
          sub.node(k.subs[0], name, at, frame);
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
          if (!node(sub, v, at, frame)) {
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
        std::size_t begin = k.op == Op::prefix_items ? 0 : static_cast<std::size_t>(k.count);
        std::size_t end = k.op == Op::prefix_items ? std::min(array->size(), k.subs.size()) : array->size();
        bool valid = true;
        for (std::size_t i = begin; i < end; ++i) {
          InstancePath here{at, {}, i, true};
          NodeId sub = k.op == Op::prefix_items ? k.subs[i] : k.subs[0];
          if (!node(sub, (*array)[i], &here, frame)) {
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
        for (const auto& item : *array) {
          if (quick(k.subs[0], item)) ++matched;
          if (k.has_max_contains ? matched > k.max_contains : matched >= k.min_contains) break;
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
            add(ErrorKind::min_items, n, k, at, frame, render(v) + " has fewer than " + plural(k.count, "item", "items"));
          } else {
            add(ErrorKind::max_items, n, k, at, frame, render(v) + " has more than " + plural(k.count, "item", "items"));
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
          if (!node(sub, v, at, frame)) {
            valid = false;
            if (!collect_ || full()) return false;
          }
        }
        return valid;
      }
      case Op::any_of: {
        bool valid = false;
        for_each_candidate(k, v, [&](NodeId sub) { return !(valid = quick(sub, v)); });
        if (valid) return true;
        if (collect_) {
          auto branches = branch_errors(k.subs, v, at, frame);
          add(ErrorKind::any_of, n, k, at, frame,
              render(v) + " is not valid under any of the schemas listed in anyOf")
              .branches = std::move(branches);
        }
        return false;
      }
      case Op::one_of: {
        std::size_t valid = 0;
        for_each_candidate(k, v, [&](NodeId sub) { return !(quick(sub, v) && ++valid > 1); });
        if (valid == 1) return true;
        if (collect_) {
          if (valid == 0) {
            auto branches = branch_errors(k.subs, v, at, frame);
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
        if (!quick(k.subs[0], v)) return true;
        if (collect_) add(ErrorKind::not_, n, k, at, frame, render(v) + " must not be valid under the not schema");
        return false;
      case Op::if_: {
        NodeId branch = quick(k.subs[0], v) ? k.subs[1] : k.subs[2];
        return branch == detail::kNoNode || node(branch, v, at, frame);
      }
      case Op::ref: {
        RefFrame next{frame, &n, &k, &c_.nodes[k.subs[0]]};
        return node(k.subs[0], v, at, &next);
      }
    }
    return true;
  }

  bool additional_properties(const Node& n, const Keyword& k, const json::Value& v,
                             const InstancePath* at, const RefFrame* frame) {
    const auto* object = v.if_object();
    if (object == nullptr) return true;
    const Node& sub = c_.nodes[k.subs[0]];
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
        unexpected.emplace_back(name);
        continue;
      }
      InstancePath here{at, name};
      if (!node(k.subs[0], member.value(), &here, frame)) {
        valid = false;
        if (!collect_ || full()) return false;
      }
    }
    if (!unexpected.empty()) {
      std::string list;
      for (std::size_t i = 0; i < unexpected.size(); ++i) {
        if (i != 0) list += ", ";
        list += quote(unexpected[i]);
      }
      list += unexpected.size() == 1 ? " was unexpected" : " were unexpected";
      add(ErrorKind::additional_properties, n, k, at, frame,
          "Additional properties are not allowed (" + list + ")")
          .unexpected = std::move(unexpected);
    }
    return valid;
  }

  const std::shared_ptr<const Compiled>* owner_;  // for errors' keyword values
  const Compiled& c_;
  bool collect_;
  std::size_t max_errors_;
  std::vector<ValidationError>* out_;
};

}  // namespace

bool Schema::is_valid(const json::Value& instance) const {
  Evaluator e(impl_, false, 0, nullptr);
  return e.node(0, instance, nullptr, nullptr);
}

std::vector<ValidationError> Schema::validate(const json::Value& instance, std::size_t max_errors) const {
  std::vector<ValidationError> errors;
  Evaluator e(impl_, true, max_errors, &errors);
  e.node(0, instance, nullptr, nullptr);
  return errors;
}

}  // namespace kovra::json_schema
