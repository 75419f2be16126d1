// Which host names a connection's secret may be sent to, judged on the name alone.

#include <array>
#include <string>

#include "kovra/base/hosts.hpp"
#include "kovra/studio_contract/connections.hpp"

namespace kovra::studio_contract {
namespace {

constexpr std::array<std::string_view, 6> kInternalTopLabels = {"lan",      "home",      "local",
                                                                "internal", "localhost", "localdomain"};

bool has_ascii_letter(std::string_view text) {
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

// An IPv6 literal always holds a colon, bracketed or not; no domain name does.
bool is_ip_literal(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return hosts::read_ipv4(host, hosts::Ipv4Form::dotted_decimal).has_value();
}

}  // namespace

bool is_public_host(std::string_view host) {
  const auto dot = host.rfind('.');
  if (dot == std::string_view::npos || is_ip_literal(host)) return false;
  std::string last(host.substr(dot + 1));
  if (!has_ascii_letter(last)) return false;
  for (char& c : last) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto internal : kInternalTopLabels) {
    if (last == internal) return false;
  }
  return true;
}

}  // namespace kovra::studio_contract
