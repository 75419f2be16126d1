#pragma once
// The one lock of a process's X calls. Xlib locks each display for itself, but every extension
// library (XTest, XShm, XDamage, RandR, the screen saver's) keeps one list of the displays that use
// it, shared by all of a process's displays: a query of an extension on one display and the close
// of another, in two threads at once, damage the heap with Debian 12's libXext and libXtst (a few
// lines opening, querying and closing a display in four threads show it within seconds). So a
// process that talks to X from more than one thread holds this lock for each X call, for the
// call's duration only: the runtime's desktop driver from its blocking pool and task threads, the
// capture helper from its main thread and each capture stream's thread.

#include <mutex>

namespace kovra::platform {

std::mutex& x11_calls_lock();

}  // namespace kovra::platform
