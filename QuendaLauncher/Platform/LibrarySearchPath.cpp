#include "QuendaLauncher/Platform/LibrarySearchPath.h"

namespace QuendaLauncher::Platform {

// This system's loader never looks in the working folder on its own; it does so only for an
// empty entry of the library path variable, which it read when the process started and which a
// change now would not affect. So there is nothing left to restrict.
void RestrictLibrarySearchPath() {}

}  // namespace QuendaLauncher::Platform
