// The filter: sockets of the Unix family refused, the x32 table refused, other architectures fatal.

#include "network_filter.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovra::platform {

// The filter of a command without the network: sockets of the Unix family are refused (a
// socket file reached through the read-only root would otherwise connect to the host's
// services), system calls of the x32 table are refused, and another architecture's are fatal.
Result<Fd> network_filter() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no system-call filter for this architecture"
#endif
  constexpr std::uint32_t kX32 = 0x40000000;
  const sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 8),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  Fd file(::memfd_create("kovra-sandbox-filter", MFD_CLOEXEC));
  if (!file.valid()) return fd::os_error(errno);
  const std::string_view bytes(reinterpret_cast<const char*>(program), sizeof(program));
  KOVRA_TRY_VOID(fd::write_all(file.get(), bytes));
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fd::os_error(errno);
  return file;
}

}  // namespace kovra::platform
