#pragma once
// How the process's memory allocator is set up, once, before the first threads start.

namespace QuendaLauncher::Platform {

// Archive installs fetch payloads on many threads and free them on the writer's. The C library
// gives each thread a heap of its own, up to eight per processor, and a heap keeps what was
// freed inside it; with a few shared heaps the resident size stays near what is in use.
inline constexpr int AllocatorHeaps = 16;

// Limits the allocator to AllocatorHeaps heaps; does nothing where the allocator has no such
// setting.
void LimitAllocatorHeaps();

}  // namespace QuendaLauncher::Platform
