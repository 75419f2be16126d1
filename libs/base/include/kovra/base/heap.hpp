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

// The free memory an arena keeps at its top when a block is freed. A turn frees its buffers as it
// ends and the next turn makes them again: an arena that gave its top back at every free (glibc's
// 128 KiB, once the mapping size is fixed) had the next turn fault hundreds of pages in again.
// What the arenas hold free goes back in one `release_free` once no work is left.
inline constexpr int kKeptTopBytes = 16 * 1024 * 1024;

// At most `arenas` arenas, blocks of kOwnMappingBytes and more in mappings of their own, and up
// to kKeptTopBytes free kept at an arena's top. Answers whether the library took all three; one
// it refused keeps its default, which costs memory or time, never correctness. Call it before the
// program's second thread starts.
bool configure(int arenas);

// The bytes the arenas hold free; 0 elsewhere than glibc. It walks the arenas' free lists.
std::size_t held_free();

// Gives the free pages inside the arenas back to the system. It holds each arena's lock while it
// walks that arena: call it where nothing waits for it.
void release_free();

}  // namespace kovra::heap
