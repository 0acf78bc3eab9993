#include "QuendaLauncher/Platform/ProcessMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace QuendaLauncher::Platform {

void LimitAllocatorHeaps() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, AllocatorHeaps);
#endif
}

}  // namespace QuendaLauncher::Platform
