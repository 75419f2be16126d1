// Connection declarations and the place of their secret: readers, writers and schema definitions.

#include "kovra/studio_contract/connections.hpp"

#include <array>

#include "kovra/base/json_errors.hpp"
#include "record_io.hpp"
#include "schema_parts.hpp"

namespace kovra::studio_contract {
namespace {

// Turns connection declarations from parsed JSON into typed values and writes them back. Reading
// is table driven: a shape names a record's members, and the record reader hands each one to a
// callback by its index in that table, so the order of a table and the `switch` beside it form one
// agreement. A connection's `kind` is read first and picks the shape; the place of a secret is
// picked by the name of its single member. The writers mirror this with a fixed member order and
// leave out optional members that hold nothing.
constexpr std::array<std::string_view, 2> kConnectionTags = {"api_key", "oauth2"};
// The position in this table is the enumerator's numeric value: the name lookup indexes it with
// the cast enum. Reordering either side alone would write one client kind under the other's name.
constexpr std::array<std::string_view, 2> kClientNames = {"public", "user"};
constexpr std::array<std::string_view, 2> kInjectForms = {"header", "query"};
constexpr std::array<std::string_view, 5> kApiKeyMembers = {"key", "title", "description", "hosts", "inject"};
// Indices 0 to 3 must stay key, title, description and hosts, as in the API key table, because
// both kinds share one reader for them. A new member goes after these, with its own case and its
// own bit in the shape.
constexpr std::array<std::string_view, 10> kOauth2Members = {
    "key",       "title",     "description", "hosts",  "client", "client_id", "authorization_url",
    "token_url", "scopes",    "authorization_params"};
constexpr std::array<std::string_view, 2> kHeaderMembers = {"name", "prefix"};
constexpr std::array<std::string_view, 1> kQueryMembers = {"name"};

// The mask has one bit for each member, the lowest for index 0. `0b11011` sets bits 0, 1, 3 and 4
// (key, title, hosts, inject) and leaves out bit 2, the description, which matches the schema's
// required list.
constexpr reader::Shape kApiKeyShape{"struct variant ConnectionDecl::ApiKey", kApiKeyMembers, 0b11011};
// Bits 0, 1, 3, 4, 6 and 7 are set: key, title, hosts, client and the two URLs. The clear bits 2,
// 5, 8 and 9 are description, client_id, scopes and authorization_params, which may be absent.
constexpr reader::Shape kOauth2Shape{"struct variant ConnectionDecl::Oauth2", kOauth2Members, 0b0011011011};
constexpr reader::Shape kHeaderShape{"struct variant Inject::Header", kHeaderMembers, 0b01};
constexpr reader::Shape kQueryShape{"struct variant Inject::Query", kQueryMembers, 0b1};

// Serves both kinds, which works as long as their tables begin with the same four members.
// Everything but 0, 1 and 2 is read as hosts, so a caller has to take its own indices (4 and up)
// before it falls back to this.
template <class Kind>
bool read_connection_common(Kind& r, std::size_t index, const json::Node& v, reader::Context& c) {
  switch (index) {
    case 0: return reader::read_string(v, r.key, c);
    case 1: return read_localized_text(v, r.title, c);
    case 2: return reader::read_nullable(v, r.description, c, read_localized_text);
    default: return reader::read_strings(v, r.hosts, c);
  }
}

bool read_api_key(const json::Node& n, ConnectionDecl::ApiKey& out, reader::Context& c) {
  return reader::read_record(
      n, kApiKeyShape, out, c,
      [](ConnectionDecl::ApiKey& r, std::size_t index, const json::Node& v, reader::Context& ctx) {
        return index == 4 ? read_inject(v, r.inject, ctx) : read_connection_common(r, index, v, ctx);
      },
      "kind");
}

bool read_oauth2(const json::Node& n, ConnectionDecl::Oauth2& out, reader::Context& c) {
  return reader::read_record(
      n, kOauth2Shape, out, c,
      [](ConnectionDecl::Oauth2& r, std::size_t index, const json::Node& v, reader::Context& ctx) {
        switch (index) {
          case 4: return reader::read_enum(v, r.client, kClientNames, ctx);
          case 5: return reader::read_nullable(v, r.client_id, ctx, reader::read_string);
          case 6: return reader::read_string(v, r.authorization_url, ctx);
          case 7: return reader::read_string(v, r.token_url, ctx);
          case 8: return reader::read_strings(v, r.scopes, ctx);
          case 9: return reader::read_string_map(v, r.authorization_params, ctx);
          default: return read_connection_common(r, index, v, ctx);
        }
      },
      "kind");
}

// Starts with a comma, so it may be called only when the object already has a member. The
// connection writer meets this by putting `kind` first.
void write_member_text(json::Writer& w, std::string_view name, std::string_view v) {
  w.raw(',');
  w.key(name);
  w.string(v);
}

void write_member_texts(json::Writer& w, std::string_view name, const std::vector<std::string>& v) {
  w.raw(',');
  w.key(name);
  w.raw('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) w.raw(',');
    w.string(v[i]);
  }
  w.raw(']');
}

template <class Kind>
void write_connection_common(json::Writer& w, const Kind& v) {
  write_member_text(w, "key", v.key);
  w.raw(',');
  w.key("title");
  write_localized_text(w, v.title);
  if (v.description) {
    w.raw(',');
    w.key("description");
    write_localized_text(w, *v.description);
  }
  write_member_texts(w, "hosts", v.hosts);
}

void write_oauth2(json::Writer& w, const ConnectionDecl::Oauth2& v) {
  write_member_text(w, "client", oauth_client_name(v.client));
  if (v.client_id) write_member_text(w, "client_id", *v.client_id);
  write_member_text(w, "authorization_url", v.authorization_url);
  write_member_text(w, "token_url", v.token_url);
  // An empty list is left out, so a declaration that gave `scopes` as `[]` and one that gave none
  // are written alike.
  if (!v.scopes.empty()) write_member_texts(w, "scopes", v.scopes);
  // Returns early because this is the last member. Anything written after it would be lost
  // whenever the map is empty, so a new member belongs above this line.
  if (v.authorization_params.empty()) return;
  w.raw(',');
  w.key("authorization_params");
  write_localized_text(w, v.authorization_params);  // the same form: names in byte order, string values
}

}  // namespace

std::string_view oauth_client_name(StudioOauthClient client) { return kClientNames[static_cast<std::size_t>(client)]; }

const std::string& ConnectionDecl::key() const {
  // The explicit return type matters: with a deduced one the lambda would return a copy, and the
  // accessor would hand out a reference to a temporary. The result lives as long as the
  // declaration and its current alternative.
  return std::visit([](const auto& k) -> const std::string& { return k.key; }, value);
}
const LocalizedText& ConnectionDecl::title() const {
  return std::visit([](const auto& k) -> const LocalizedText& { return k.title; }, value);
}
const std::vector<std::string>& ConnectionDecl::hosts() const {
  return std::visit([](const auto& k) -> const std::vector<std::string>& { return k.hosts; }, value);
}
// Indexes the tags by the variant's active alternative, so the tags must stay in the order of the
// variant's types.
std::string_view ConnectionDecl::kind_name() const { return kConnectionTags[value.index()]; }

bool read_inject(const json::Node& n, Inject& out, reader::Context& c) {
  // A bare text is never a valid place, but the two cases get different messages: `"header"` names
  // a real form that lacks its record, while `"cookie"` is an unknown form and is answered with
  // the names that exist.
  if (n.type == json::Node::Type::string) {
    for (auto form : kInjectForms) {
      if (form == n.str) return c.fail("invalid type: unit variant, expected struct variant");
    }
    return reader::unknown_variant(c, n.str, kInjectForms);
  }
  if (n.type != json::Node::Type::object) return reader::invalid_type(c, n, "string or map");
  // Exactly one member, so `{}` and an object with both forms are refused here, before any name is
  // looked at. The index 0 used in the steps below relies on this.
  if (n.members.size() != 1) return reader::invalid_value(c, n, "map with a single key");
  const auto& member = n.members.front();
  std::size_t form = 0;
  while (form < kInjectForms.size() && kInjectForms[form] != member.key) ++form;
  if (form == kInjectForms.size()) {
    // The fault is placed at the member's key, not its value, since the name itself is what is
    // wrong. The name comes from the input, so it is quoted through `bounded_quote`.
    return c.fail_at({reader::Step::Kind::member_key, 0},
                     "unknown variant `" + json::bounded_quote(member.key) + "`, expected " +
                         reader::expected_names(kInjectForms));
  }
  // Has to be a named object that lives to the end of the function: it holds the reader's position
  // inside the member's value while the record below is read. A temporary would end on this line,
  // and faults would lose that step.
  reader::Descend at(c, {reader::Step::Kind::member_value, 0});
  if (form == 0) {
    Inject::Header header;
    if (!reader::read_record(member.value, kHeaderShape, header, c,
                             [](Inject::Header& r, std::size_t index, const json::Node& v, reader::Context& ctx) {
                               if (index == 0) return reader::read_string(v, r.name, ctx);
                               return reader::read_nullable(v, r.prefix, ctx, reader::read_string);
                             }))
      return false;
    // Assigned only after the whole record was read, so a failed read leaves `out` as it was. The
    // query branch and the connection reader keep the same rule.
    out.value = std::move(header);
    return true;
  }
  Inject::Query query;
  if (!reader::read_record(member.value, kQueryShape, query, c,
                           [](Inject::Query& r, std::size_t, const json::Node& v, reader::Context& ctx) {
                             return reader::read_string(v, r.name, ctx);
                           }))
    return false;
  out.value = std::move(query);
  return true;
}

bool read_connection(const json::Node& n, ConnectionDecl& out, reader::Context& c) {
  // `api_key` is index 0, a valid answer, so a missing or unknown tag is tested on the result
  // itself and not on the number it holds. The same node is then read again as a whole record.
  const auto tag = reader::read_tag(n, "internally tagged enum ConnectionDecl", "kind", kConnectionTags, c);
  if (!tag) return false;
  if (*tag == 0) {
    ConnectionDecl::ApiKey r;
    if (!read_api_key(n, r, c)) return false;
    out.value = std::move(r);
    return true;
  }
  ConnectionDecl::Oauth2 r;
  if (!read_oauth2(n, r, c)) return false;
  out.value = std::move(r);
  return true;
}

void write_inject(json::Writer& w, const Inject& v) {
  w.raw('{');
  if (const auto* header = std::get_if<Inject::Header>(&v.value)) {
    w.key("header");
    w.raw('{');
    w.key("name");
    w.string(header->name);
    // The prefix is written whenever it is present, an empty one included; only an absent prefix
    // is left out.
    if (header->prefix) write_member_text(w, "prefix", *header->prefix);
    w.raw('}');
  } else {
    w.key("query");
    w.raw('{');
    w.key("name");
    w.string(std::get<Inject::Query>(v.value).name);
    w.raw('}');
  }
  w.raw('}');
}

void write_connection(json::Writer& w, const ConnectionDecl& v) {
  w.raw('{');
  w.key("kind");
  w.string(v.kind_name());
  // Goes right after `kind`, which supplies the member its first comma follows. The members of one
  // kind alone come last, giving kind, key, title, description, hosts and then the rest.
  std::visit([&](const auto& k) { write_connection_common(w, k); }, v.value);
  if (const auto* api_key = std::get_if<ConnectionDecl::ApiKey>(&v.value)) {
    w.raw(',');
    w.key("inject");
    write_inject(w, api_key->inject);
  } else {
    write_oauth2(w, std::get<ConnectionDecl::Oauth2>(v.value));
  }
  w.raw('}');
}

// Both entry points go through the one `read_inject`, so a parsed value and a text are held to the
// same rules.
Result<Inject> Inject::from_value(const json::Value& value) { return reader::from_value<Inject, read_inject>(value); }
Result<Inject> Inject::from_json_text(std::string_view text) { return reader::from_text<Inject, read_inject>(text); }
void Inject::write_json(std::string& out) const { write_into(out, write_inject, *this); }

Result<ConnectionDecl> ConnectionDecl::from_value(const json::Value& value) {
  return reader::from_value<ConnectionDecl, read_connection>(value);
}
Result<ConnectionDecl> ConnectionDecl::from_json_text(std::string_view text) {
  return reader::from_text<ConnectionDecl, read_connection>(text);
}
void ConnectionDecl::write_json(std::string& out) const { write_into(out, write_connection, *this); }

Inject inject_target(const ConnectionDecl& connection) {
  if (const auto* api_key = std::get_if<ConnectionDecl::ApiKey>(&connection.value)) return api_key->inject;
  // An OAuth declaration has no place of its own to state; its access token goes into a fixed
  // header. The trailing space belongs to the prefix, which is joined to the secret as it is:
  // token `abc` gives `Bearer abc`.
  return Inject{Inject::Header{"Authorization", "Bearer "}};
}

}  // namespace kovra::studio_contract
