/*
 * Keeps the prepared output and exit status under one mutex, so one thread can replace them while
 * another may print them and exit.
 */
#include "last_words.hpp"

#include <unistd.h>

#include <utility>

namespace kovra::studio_worker {

void LastWords::arm(std::string out_line, std::string err_text, int status) {
  std::lock_guard lock(mutex_);
  out_line_ = std::move(out_line);
  err_text_ = std::move(err_text);
  status_ = status;
}

void LastWords::disarm() { arm({}, {}, 1); }

void LastWords::say_and_exit(studio_worker_host::LineSink& out) {
  // Held until the process ends, so a concurrent arm or disarm cannot change the words midway.
  std::lock_guard lock(mutex_);
  if (!out_line_.empty()) out.write_line(out_line_);
  std::string_view rest = err_text_;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::_exit(status_);
}

}  // namespace kovra::studio_worker
