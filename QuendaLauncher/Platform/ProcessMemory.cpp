/*
 * Caps the number of malloc arenas with mallopt, when the header offers that setting.
 */
#include "QuendaLauncher/Platform/ProcessMemory.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace QuendaLauncher::Platform {

void LimitAllocatorHeaps() {
#if defined(M_ARENA_MAX)
    ::mallopt(M_ARENA_MAX, AllocatorHeaps);
#endif
}

}  // namespace QuendaLauncher::Platform
