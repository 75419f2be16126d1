#pragma once
// The C library's heap in a program that runs for weeks. glibc gives a thread that allocates while
// the other arenas are busy an arena of its own, up to eight for each processor, and memory freed
// in an arena serves that arena only: the buffers a turn frees on a dozen task threads stay taken
// from the system, arena by arena, at the size of each thread's largest turn. A block freed from
// a mapping of its own also raises the size below which blocks come from the arenas, so a long
// conversation's requests end up kept there too. `configure` bounds both once, before the
// program's threads start; `release_free` gives back what the arenas hold free once work that
// freed much of it is done. Elsewhere than glibc they do nothing.

#include <cstddef>

namespace kovra::heap {

// Blocks this large and larger are mapped and unmapped on their own, whatever was freed before.
inline constexpr int kOwnMappingBytes = 128 * 1024;

// At most `arenas` arenas, and blocks of kOwnMappingBytes and more in mappings of their own.
// Answers whether the library took both; one it refused keeps its default, which costs memory,
// never correctness. Call it before the program's second thread starts.
bool configure(int arenas);

// The bytes the arenas hold free; 0 elsewhere than glibc. It walks the arenas' free lists.
std::size_t held_free();

// Gives the free pages inside the arenas back to the system. It holds each arena's lock while it
// walks that arena: call it where nothing waits for it.
void release_free();

}  // namespace kovra::heap
