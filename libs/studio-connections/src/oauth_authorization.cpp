// Preparing a sign-in: the client, the PKCE values and the authorization address.

#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/studio_connections/studio_oauth.hpp"

namespace kovra::studio_oauth {
namespace {

// Prepares an OAuth sign-in with PKCE. begin_authorization settles the client through
// choose_client, draws a state and a verifier from random_hex64, and adds the request parameters
// to the declared authorization URL. The URL carries the state and the hash of the verifier; the
// verifier itself and the client secret go back to the caller in AuthorizationStart. The state
// returned there is the value read_callback expects from the redirect.
constexpr std::size_t kClientIdLimit = 512;
constexpr std::size_t kClientSecretLimit = 1024;

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Tests decoded characters, not bytes: "À" is stored as C3 80, and a byte test would take 0x80
    // (128) for a control character. next also moves i forward.
    const char32_t c = unicode::next(text, i);
    if (c < 32 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

// Two version 4 UUIDs without their hyphens, from the cryptographic generator: 64 hex digits.
Result<crypto::SecretBuffer> random_hex64() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 32> bytes{};
  KOVRA_TRY_VOID(crypto::random_bytes(bytes));
  for (std::size_t half = 0; half < 2; ++half) {
    unsigned char* id = bytes.data() + half * 16;
    // Byte 6 of each half gets version 4 in its high nibble (0xAB becomes 0x4B), and byte 8 gets
    // the variant bits 10 on top (0xFF becomes 0xBF). That leaves 122 random bits per half.
    id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
  }
  // 32 bytes give 64 characters, within the 43 to 128 that PKCE allows for a verifier.
  crypto::SecretBuffer out(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out.data()[2 * i] = static_cast<unsigned char>(kHex[bytes[i] >> 4]);
    out.data()[2 * i + 1] = static_cast<unsigned char>(kHex[bytes[i] & 0x0F]);
  }
  // The raw bytes would reveal the verifier just as the digits do, so the stack copy is erased.
  crypto::cleanse(bytes.data(), bytes.size());
  return out;
}

struct Client {
  std::string id;
  std::optional<std::string> secret;
};

Result<Client> choose_client(const studio_contract::Oauth2Connection& declared, std::optional<std::string_view> id,
                             std::optional<std::string_view> secret) {
  // A public app uses the declared id alone; an id or secret passed by the caller is ignored.
  if (declared.client == studio_contract::StudioOauthClient::public_app) {
    if (!declared.client_id) return Error::coded("studio_oauth_client_missing");
    return Client{*declared.client_id, std::nullopt};
  }
  const std::string_view trimmed_id = id ? unicode::trim(*id) : std::string_view();
  if (trimmed_id.empty()) return Error::coded("studio_oauth_client_missing");
  // Limits count bytes after trimming, and exactly the limit passes.
  if (trimmed_id.size() > kClientIdLimit || has_control_character(trimmed_id)) {
    return Error::coded("studio_oauth_client_invalid");
  }
  Client client{std::string(trimmed_id), std::nullopt};
  const std::string_view trimmed_secret = secret ? unicode::trim(*secret) : std::string_view();
  // A missing or blank secret is no error: the client simply goes on without one.
  if (trimmed_secret.empty()) return client;
  if (trimmed_secret.size() > kClientSecretLimit || has_control_character(trimmed_secret)) {
    return Error::coded("studio_oauth_client_invalid");
  }
  client.secret = std::string(trimmed_secret);
  return client;
}

std::string joined_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) {
    if (!out.empty()) out.push_back(' ');
    out += scope;
  }
  return out;
}

}  // namespace

// Base64url of the SHA-256 digest without padding, as the S256 method requires.
std::string code_challenge(std::string_view verifier) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const Sha256Digest digest = sha256(verifier);
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const std::uint8_t byte : digest) {
    bits = (bits << 8) | byte;
    held += 8;
    // The first byte yields one character and leaves 2 bits, the second yields one and leaves 4,
    // the third yields two and leaves none. Older bits shifted out of the 32 have already been
    // written.
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 0x3F]);
    }
  }
  // 256 bits are 42 groups of 6 and 4 bits over; those are shifted left by 2 to form the 43rd
  // character.
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
  return out;
}

Result<AuthorizationStart> begin_authorization(const studio_contract::ConnectionDecl& connection,
                                               std::optional<std::string_view> client_id,
                                               std::optional<std::string_view> client_secret) {
  const auto* declared = std::get_if<studio_contract::Oauth2Connection>(&connection.value);
  if (declared == nullptr) return Error::coded("studio_connection_kind");
  KOVRA_TRY(Client client, choose_client(*declared, client_id, client_secret));
  KOVRA_TRY(crypto::SecretBuffer state_digits, random_hex64());
  std::string state(state_digits.view());
  // A separate draw, because the state is visible in the URL and must not give away the verifier.
  KOVRA_TRY(crypto::SecretBuffer verifier, random_hex64());

  auto parsed = boost::urls::parse_absolute_uri(declared->authorization_url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || parsed->encoded_host().empty())
    return Error::coded("studio_oauth_url_invalid");
  // An owning copy, since the parsed view cannot be changed and points into the declared text.
  boost::urls::url url(*parsed);

  FormFields fields(declared->authorization_params.begin(), declared->authorization_params.end());
  fields.emplace_back("response_type", "code");
  fields.emplace_back("client_id", client.id);
  fields.emplace_back("redirect_uri", std::string(kRedirectUri));
  fields.emplace_back("state", state);
  fields.emplace_back("code_challenge", code_challenge(verifier.view()));
  fields.emplace_back("code_challenge_method", "S256");
  if (!declared->scopes.empty()) fields.emplace_back("scope", joined_scopes(declared->scopes));

  // Keeps a query the declared URL already has: "a=1" becomes "a=1&" followed by the new fields.
  std::string query(url.encoded_query());
  if (!query.empty()) query.push_back('&');
  query += form_encode(fields);
  url.set_encoded_query(query);

  AuthorizationStart start;
  start.authorization_url = std::string(url.buffer());
  start.state = std::move(state);
  start.code_verifier = std::move(verifier);
  start.client_id = std::move(client.id);
  start.client_secret = std::move(client.secret);
  return start;
}

}  // namespace kovra::studio_oauth
