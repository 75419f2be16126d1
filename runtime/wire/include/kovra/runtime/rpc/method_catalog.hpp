#pragma once
// The names of the desktop wire's methods: those any client of the desktop protocol may call, and
// the host methods only the desktop app's main process sends.

#include <span>
#include <string_view>

namespace kovra::runtime::rpc {

std::span<const std::string_view> protocol_methods();
std::span<const std::string_view> host_methods();

bool is_protocol_method(std::string_view method);
bool is_host_method(std::string_view method);

// Host methods whose params may carry members far larger than an ordinary request line (the
// product's own skills, a rendered page image): their lines are admitted up to 16 MiB.
bool allows_large_params(std::string_view method);

}  // namespace kovra::runtime::rpc
