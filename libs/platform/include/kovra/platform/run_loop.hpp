#pragma once
// The main thread's event loop, pumped in short slices by the capture helper so that the
// platform's callbacks (the consent dialog, display changes) reach the main thread.

#include <chrono>

namespace kovra::platform {

class RunLoop {
 public:
  virtual ~RunLoop() = default;
  // Lets the loop deliver what is due for up to `slice`.
  virtual void pump(std::chrono::milliseconds slice) = 0;
  virtual bool is_main_thread() const = 0;
};

}  // namespace kovra::platform
