// Setting declarations: the tagged reader, the writers (text and value) and the schema definitions.

#include "kovra/studio_contract/settings.hpp"

#include <array>

#include "record_io.hpp"
#include "schema_parts.hpp"

namespace kovra::studio_contract {
namespace {

// Reads, writes and describes setting declarations, a variant of four kinds told apart by a "type"
// member. Reading first resolves the tag to an index, then reads the same node against the shape
// of that kind. Output has two forms, text through write_setting and a JSON value through
// to_value, which must stay in step. The tag order here is shared by the variant's alternatives
// and the cases of read_kind: type_name indexes this array with the variant's index, so a
// reordering in one place would mislabel settings.
constexpr std::array<std::string_view, 4> kSettingTags = {"boolean", "number", "text", "choice"};
// In each of these lists a name's position is the index passed to the read callbacks. The first
// three are the same for every kind, because read_common relies on indexes 0 to 2.
constexpr std::array<std::string_view, 4> kBooleanMembers = {"key", "title", "description", "default"};
constexpr std::array<std::string_view, 8> kNumberMembers = {"key",     "title",   "description", "default",
                                                            "minimum", "maximum", "step",        "unit"};
constexpr std::array<std::string_view, 5> kTextMembers = {"key", "title", "description", "default", "max_length"};
constexpr std::array<std::string_view, 5> kChoiceMembers = {"key", "title", "description", "default", "options"};
constexpr std::array<std::string_view, 2> kOptionMembers = {"value", "title"};

// Bits count from the right, one for each member: 0b1011 requires key (0), title (1) and default
// (3), and leaves description (2) optional.
constexpr reader::Shape kBooleanShape{"struct variant SettingDecl::Boolean", kBooleanMembers, 0b1011};
// 0b111011 leaves out bit 2 and stops at bit 5, so description, step and unit are optional while
// default, minimum and maximum are required.
constexpr reader::Shape kNumberShape{"struct variant SettingDecl::Number", kNumberMembers, 0b111011};
constexpr reader::Shape kTextShape{"struct variant SettingDecl::Text", kTextMembers, 0b11011};
constexpr reader::Shape kChoiceShape{"struct variant SettingDecl::Choice", kChoiceMembers, 0b11011};
constexpr reader::Shape kOptionShape{"struct SettingOption", kOptionMembers, 0b11};

// key, title and description, which every kind begins with.
template <class Kind>
bool read_common(Kind& r, std::size_t index, const json::Node& v, reader::Context& c) {
  if (index == 0) return reader::read_string(v, r.key, c);
  if (index == 1) return read_localized_text(v, r.title, c);
  // Every index other than 0 and 1 ends up here as the description, so a caller must take its own
  // members, from index 3 on, before falling back to this function.
  return reader::read_nullable(v, r.description, c, read_localized_text);
}

template <class Kind>
void write_common(json::Writer& w, const Kind& v) {
  // Starts with a comma because write_setting has already written the "type" member; calling this
  // right after an opening brace would give malformed JSON.
  w.raw(',');
  w.key("key");
  w.string(v.key);
  w.raw(',');
  w.key("title");
  write_localized_text(w, v.title);
  // An absent description is omitted, not written as null. The reader takes either form, as the
  // member is optional and read as nullable.
  if (v.description) {
    w.raw(',');
    w.key("description");
    write_localized_text(w, *v.description);
  }
}

void write_number(json::Writer& w, std::string_view name, double v) {
  // The comma comes first, so this only fits after another member; write_text follows the same
  // rule.
  w.raw(',');
  w.key(name);
  w.f64(v);
}

void write_text(json::Writer& w, std::string_view name, std::string_view v) {
  w.raw(',');
  w.key(name);
  w.string(v);
}

// Each case reads into a local record and moves it into `out` only on success, so a failed read
// leaves `out` as it was. The "type" argument names the tag member, which the node carries but the
// kind's member list does not.
bool read_kind(const json::Node& n, std::size_t tag, SettingDecl& out, reader::Context& c) {
  switch (tag) {
    case 0: {
      SettingDecl::Boolean r;
      if (!reader::read_record(
              n, kBooleanShape, r, c,
              [](SettingDecl::Boolean& k, std::size_t index, const json::Node& v, reader::Context& ctx) {
                // Index 3 is the only member a boolean has beyond the common three, so no further
                // test is needed.
                return index < 3 ? read_common(k, index, v, ctx) : reader::read_bool(v, k.default_value, ctx);
              },
              "type"))
        return false;
      out.value = std::move(r);
      return true;
    }
    case 1: {
      SettingDecl::Number r;
      if (!reader::read_record(
              n, kNumberShape, r, c,
              [](SettingDecl::Number& k, std::size_t index, const json::Node& v, reader::Context& ctx) {
                switch (index) {
                  case 3: return reader::read_f64(v, k.default_value, ctx);
                  case 4: return reader::read_f64(v, k.minimum, ctx);
                  case 5: return reader::read_f64(v, k.maximum, ctx);
                  // Step and unit may be null as well as missing, matching their nullable schema
                  // types.
                  case 6: return reader::read_nullable(v, k.step, ctx, reader::read_f64);
                  case 7: return reader::read_nullable(v, k.unit, ctx, reader::read_string);
                  default: return read_common(k, index, v, ctx);
                }
              },
              "type"))
        return false;
      out.value = std::move(r);
      return true;
    }
    case 2: {
      SettingDecl::Text r;
      if (!reader::read_record(
              n, kTextShape, r, c,
              [](SettingDecl::Text& k, std::size_t index, const json::Node& v, reader::Context& ctx) {
                if (index == 3) return reader::read_string(v, k.default_value, ctx);
                if (index == 4) return reader::read_u32(v, k.max_length, ctx);
                return read_common(k, index, v, ctx);
              },
              "type"))
        return false;
      out.value = std::move(r);
      return true;
    }
    // Takes tag 3, choice. As the default label it would also take a fifth tag, so a new kind
    // needs its own case before this one.
    default: {
      SettingDecl::Choice r;
      if (!reader::read_record(
              n, kChoiceShape, r, c,
              [](SettingDecl::Choice& k, std::size_t index, const json::Node& v, reader::Context& ctx) {
                if (index == 3) return reader::read_string(v, k.default_value, ctx);
                if (index == 4) return reader::read_list(v, k.options, ctx, read_setting_option);
                return read_common(k, index, v, ctx);
              },
              "type"))
        return false;
      out.value = std::move(r);
      return true;
    }
  }
}

json::Value key_schema() {
  json::Object key = schema::string_type().as_object();
  key["pattern"] = schema::kKey;
  return key;
}

json::Value tag_schema(std::string_view tag) {
  json::Object o = schema::string_type().as_object();
  o["const"] = tag;
  return o;
}

json::Object common_properties() {
  json::Object p;
  p["key"] = key_schema();
  p["title"] = localized();
  p["description"] = localized_description();
  return p;
}

json::Value alternative(json::Object properties, std::string_view tag, std::initializer_list<std::string_view> required,
                        std::string_view description) {
  // The tag is added after the kind's own members, so "type" comes last among the schema's
  // properties although the writers put it first in a record.
  properties["type"] = tag_schema(tag);
  return schema::described(schema::object_schema(std::move(properties), required), description);
}

json::Value double_schema() {
  json::Object o;
  o["type"] = "number";
  o["format"] = "double";
  return o;
}

}  // namespace

const std::string& SettingDecl::key() const {
  // The explicit reference return type is essential: without it the lambda would return a copy,
  // and key() would hand back a reference to a destroyed temporary. The same holds for title() and
  // description() below.
  return std::visit([](const auto& k) -> const std::string& { return k.key; }, value);
}
const LocalizedText& SettingDecl::title() const {
  return std::visit([](const auto& k) -> const LocalizedText& { return k.title; }, value);
}
const std::optional<LocalizedText>& SettingDecl::description() const {
  return std::visit([](const auto& k) -> const std::optional<LocalizedText>& { return k.description; }, value);
}
std::string_view SettingDecl::type_name() const { return kSettingTags[value.index()]; }

bool read_setting_option(const json::Node& n, SettingOption& out, reader::Context& c) {
  return reader::read_record(n, kOptionShape, out, c,
                             [](SettingOption& r, std::size_t index, const json::Node& v, reader::Context& ctx) {
                               if (index == 0) return reader::read_string(v, r.value, ctx);
                               return read_localized_text(v, r.title, ctx);
                             });
}

bool read_setting(const json::Node& n, SettingDecl& out, reader::Context& c) {
  // The tag has to be known before any member is read, since it decides which names are allowed
  // and which are required.
  const auto tag = reader::read_tag(n, "internally tagged enum SettingDecl", "type", kSettingTags, c);
  if (!tag) return false;
  return read_kind(n, *tag, out, c);
}

void write_setting_option(json::Writer& w, const SettingOption& v) {
  w.raw('{');
  w.key("value");
  w.string(v.value);
  w.raw(',');
  w.key("title");
  write_localized_text(w, v.title);
  w.raw('}');
}

void write_setting(json::Writer& w, const SettingDecl& v) {
  w.raw('{');
  w.key("type");
  w.string(v.type_name());
  // All four kinds share these fields by name, so one generic lambda serves them; what differs by
  // kind follows in the branches.
  std::visit([&](const auto& k) { write_common(w, k); }, v.value);
  if (const auto* b = std::get_if<SettingDecl::Boolean>(&v.value)) {
    w.raw(',');
    w.key("default");
    w.boolean(b->default_value);
  } else if (const auto* num = std::get_if<SettingDecl::Number>(&v.value)) {
    write_number(w, "default", num->default_value);
    write_number(w, "minimum", num->minimum);
    write_number(w, "maximum", num->maximum);
    // Unset optional numbers and units are skipped, so a number without either ends at "maximum".
    if (num->step) write_number(w, "step", *num->step);
    if (num->unit) write_text(w, "unit", *num->unit);
  } else if (const auto* t = std::get_if<SettingDecl::Text>(&v.value)) {
    write_text(w, "default", t->default_value);
    w.raw(',');
    w.key("max_length");
    w.u64(t->max_length);
  } else if (const auto* ch = std::get_if<SettingDecl::Choice>(&v.value)) {
    write_text(w, "default", ch->default_value);
    w.raw(',');
    w.key("options");
    w.raw('[');
    for (std::size_t i = 0; i < ch->options.size(); ++i) {
      // Separators go before every element but the first, so a list of one or none gets no stray
      // comma.
      if (i != 0) w.raw(',');
      write_setting_option(w, ch->options[i]);
    }
    w.raw(']');
  }
  w.raw('}');
}

namespace {

json::Value text_value(std::string_view text) {
  // Builds the string from pointer and length, so the text need not end in a NUL.
  return json::Value(boost::json::string_view(text.data(), text.size()));
}

json::Value localized_value(const LocalizedText& text) {
  json::Object o;
  for (const auto& [tag, value] : text) o.emplace(boost::json::string_view(tag.data(), tag.size()), text_value(value));
  return o;
}

// The members of write_setting, in the same order, as a value.
void kind_members(json::Object& o, const SettingDecl& v) {
  if (const auto* b = std::get_if<SettingDecl::Boolean>(&v.value)) {
    o["default"] = b->default_value;
  } else if (const auto* num = std::get_if<SettingDecl::Number>(&v.value)) {
    o["default"] = num->default_value;
    o["minimum"] = num->minimum;
    o["maximum"] = num->maximum;
    if (num->step) o["step"] = *num->step;
    if (num->unit) o["unit"] = text_value(*num->unit);
  } else if (const auto* t = std::get_if<SettingDecl::Text>(&v.value)) {
    o["default"] = text_value(t->default_value);
    // The cast stores the count as a signed integer, where an unsigned one would become
    // Boost.JSON's separate uint64 kind. Every 32-bit value fits.
    o["max_length"] = static_cast<std::int64_t>(t->max_length);
  } else if (const auto* ch = std::get_if<SettingDecl::Choice>(&v.value)) {
    o["default"] = text_value(ch->default_value);
    json::Array options;
    for (const auto& option : ch->options) options.push_back(option.to_value());
    o["options"] = std::move(options);
  }
}

}  // namespace

json::Value SettingDecl::to_value() const {
  json::Object o;
  o["type"] = text_value(type_name());
  o["key"] = text_value(key());
  o["title"] = localized_value(title());
  // Left out when unset, just as write_common does, so both output forms have the same members.
  if (description()) o["description"] = localized_value(*description());
  kind_members(o, *this);
  return o;
}

json::Value SettingOption::to_value() const {
  json::Object o;
  o["value"] = text_value(value);
  o["title"] = localized_value(title);
  return o;
}

Result<SettingOption> SettingOption::from_value(const json::Value& value) {
  // The reader is a template argument, which lets the shared helper run the same
  // read_setting_option that the choice reader uses for list elements.
  return reader::from_value<SettingOption, read_setting_option>(value);
}
Result<SettingOption> SettingOption::from_json_text(std::string_view text) {
  return reader::from_text<SettingOption, read_setting_option>(text);
}
void SettingOption::write_json(std::string& out) const { write_into(out, write_setting_option, *this); }

Result<SettingDecl> SettingDecl::from_value(const json::Value& value) {
  return reader::from_value<SettingDecl, read_setting>(value);
}
Result<SettingDecl> SettingDecl::from_json_text(std::string_view text) {
  return reader::from_text<SettingDecl, read_setting>(text);
}
void SettingDecl::write_json(std::string& out) const { write_into(out, write_setting, *this); }

json::Value SettingOption::json_schema() {
  json::Object properties;
  // An option's value follows the same pattern as a setting key: a lowercase letter, then up to 31
  // lowercase letters, digits or underscores.
  properties["value"] = key_schema();
  properties["title"] = localized();
  return schema::described(schema::object_schema(std::move(properties), {"value", "title"}),
                           "One option of a `choice` setting.");
}

json::Value SettingDecl::json_schema() {
  json::Object boolean = common_properties();
  boolean["default"] = json::Object{{"type", "boolean"}};

  json::Object number = common_properties();
  number["default"] = double_schema();
  number["minimum"] = double_schema();
  number["maximum"] = double_schema();
  json::Object step = schema::nullable_type("number").as_object();
  step["format"] = "double";
  // A schema minimum includes its bound, so 0 satisfies this line; check_number is what refuses
  // it.
  step["minimum"] = 0;
  number["step"] = std::move(step);
  json::Object unit = schema::nullable_type("string").as_object();
  unit["description"] = "Shown after the value, such as `mm`.";
  unit["minLength"] = 1;
  unit["maxLength"] = 16;
  number["unit"] = std::move(unit);

  json::Object text = common_properties();
  json::Object text_default = schema::string_type().as_object();
  // Equal to the largest max_length allowed below. That a default fits its own setting's
  // max_length depends on two members and is left to check_text.
  text_default["maxLength"] = 1000;
  text["default"] = std::move(text_default);
  json::Object max_length;
  max_length["type"] = "integer";
  max_length["format"] = "uint32";  // the generator's width annotation; the document drops it
  max_length["minimum"] = 1;
  max_length["maximum"] = 1000;
  text["max_length"] = std::move(max_length);

  json::Object choice = common_properties();
  // Uses the same pattern as an option's value, since the default has to name one; check_choice
  // tests that it does.
  choice["default"] = key_schema();
  json::Object options;
  options["type"] = "array";
  options["items"] = schema::ref("StudioSettingOption");
  options["minItems"] = 2;
  options["maxItems"] = 32;
  choice["options"] = std::move(options);

  json::Object o;
  // Each alternative fixes "type" to a different constant, so a declaration can match at most one
  // of them, as oneOf demands. The required lists name the same members as the masks of the
  // shapes, plus the tag: for a boolean, 0b1011 gives key, title and default.
  o["oneOf"] = json::Array{
      alternative(std::move(boolean), "boolean", {"type", "key", "title", "default"}, "On or off."),
      alternative(std::move(number), "number", {"type", "key", "title", "default", "minimum", "maximum"},
                  "A number between `minimum` and `maximum`, in steps of `step` from `minimum` when given."),
      alternative(std::move(text), "text", {"type", "key", "title", "default", "max_length"}, "A line of text."),
      alternative(std::move(choice), "choice", {"type", "key", "title", "default", "options"}, "One of `options`."),
  };
  o["description"] = "One option a person sets for a Studio.";
  return o;
}

}  // namespace kovra::studio_contract
