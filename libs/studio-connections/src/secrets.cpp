// Vault names of connections and the check of an API key.

#include "kovra/studio_connections/secrets.hpp"

#include "kovra/base/unicode.hpp"

namespace kovra::studio_connections {

// Install "a1" with key "mail" gives "a1/mail", so equal connection keys of two installs get
// separate names.
std::string secret_name(std::string_view install_id, std::string_view key) {
  return std::string(install_id) + "/" + std::string(key);
}

Result<void> check_secret(std::string_view secret) {
  const Error invalid = Error::coded("studio_connection_secret_invalid");
  // Validity is settled before the loop decodes code points.
  if (unicode::is_blank(secret) || secret.size() > kMaxSecretBytes || !unicode::is_valid_utf8(secret)) return invalid;
  for (std::size_t i = 0; i < secret.size();) {
    const char32_t c = unicode::next(secret, i);
    // Refuses C0 controls, DEL and C1 controls; a key pasted with a line break fails here.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return invalid;
  }
  return ok();
}

}  // namespace kovra::studio_connections
