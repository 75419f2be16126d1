// The filters, as classic BPF programs over the seccomp data: each refusal is a comparison of the
// system-call number followed by its return, so the programs read top to bottom.

#include "syscall_filters.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kovra::platform {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no system-call filter for this architecture"
#endif

// The x32 table's numbers carry this bit on x86_64.
constexpr std::uint32_t kX32 = 0x40000000;

// clone's flags that make new namespaces (the exit-signal byte excluded).
constexpr std::uint32_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                         CLONE_NEWPID | CLONE_NEWNET;

// What a core never needs: tracing and reading other processes, namespaces and mounts, the
// kernel's key store, BPF, io_uring, userfaultfd, performance counters, modules, a new kernel,
// swap and reboot.
constexpr int kCoreRefused[] = {
    SYS_ptrace,          SYS_process_vm_readv, SYS_process_vm_writev, SYS_pidfd_getfd,
    SYS_unshare,         SYS_setns,            SYS_mount,             SYS_umount2,
    SYS_pivot_root,      SYS_move_mount,       SYS_open_tree,         SYS_fsopen,
    SYS_fsconfig,        SYS_fsmount,          SYS_fspick,            SYS_mount_setattr,
    SYS_keyctl,          SYS_add_key,          SYS_request_key,       SYS_bpf,
    SYS_io_uring_setup,  SYS_io_uring_enter,   SYS_io_uring_register, SYS_userfaultfd,
    SYS_perf_event_open, SYS_init_module,      SYS_finit_module,      SYS_delete_module,
    SYS_kexec_load,      SYS_kexec_file_load,  SYS_reboot,            SYS_swapon,
    SYS_swapoff,
};

std::uint32_t number(int syscall) { return static_cast<std::uint32_t>(syscall); }

// A filter program under construction. Between the steps the accumulator holds the system-call
// number, so refusals may follow one another in any order.
class Program {
 public:
  Program() {
    load(offsetof(seccomp_data, arch));
    // Another architecture's numbers mean other calls: such a process is killed.
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    load(offsetof(seccomp_data, nr));
    add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32, 0, 1));
    add(refusal(EPERM));
  }

  void refuse(int syscall, int error) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(syscall), 0, 1));
    add(refusal(error));
  }

  // Refuses the call when the low word of its first argument equals `value`.
  void refuse_first_argument(int syscall, std::uint32_t value, int error) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(syscall), 0, 4));
    load(offsetof(seccomp_data, args[0]));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
    add(refusal(error));
    load(offsetof(seccomp_data, nr));
  }

  // Refuses the call when the low word of its first argument has any of the bits of `mask`.
  void refuse_first_argument_bits(int syscall, std::uint32_t mask, int error) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(syscall), 0, 4));
    load(offsetof(seccomp_data, args[0]));
    add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1));
    add(refusal(error));
    load(offsetof(seccomp_data, nr));
  }

  // The program allowing everything not refused, in an in-memory file positioned at its start.
  Result<Fd> finish() {
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    Fd file(::memfd_create("kovra-sandbox-filter", MFD_CLOEXEC));
    if (!file.valid()) return fd::os_error(errno);
    const std::string_view bytes(reinterpret_cast<const char*>(steps_.data()), steps_.size() * sizeof(sock_filter));
    KOVRA_TRY_VOID(fd::write_all(file.get(), bytes));
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return fd::os_error(errno);
    return file;
  }

 private:
  static sock_filter refusal(int error) {
    return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
  }
  void load(std::size_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset))); }
  void add(sock_filter step) { steps_.push_back(step); }

  std::vector<sock_filter> steps_;
};

}  // namespace

// A socket file reached through the read-only root would otherwise connect to the host's services.
Result<Fd> network_filter() {
  Program program;
  program.refuse_first_argument(SYS_socket, AF_UNIX, EACCES);
  return program.finish();
}

Result<Fd> core_filter() {
  Program program;
  program.refuse(SYS_socket, EACCES);
  program.refuse(SYS_socketpair, EACCES);
  for (const int syscall : kCoreRefused) program.refuse(syscall, EPERM);
  // Threads and processes, yes; new namespaces through clone, no. clone3 hides its flags from the
  // filter behind a pointer: "not implemented" makes the C library fall back to clone.
  program.refuse_first_argument_bits(SYS_clone, kNewNamespaces, EPERM);
  program.refuse(SYS_clone3, ENOSYS);
  return program.finish();
}

}  // namespace kovra::platform
