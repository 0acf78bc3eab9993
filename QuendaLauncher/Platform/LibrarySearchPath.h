#pragma once
// Keeps libraries that the program loads at run time from being found in the working folder:
// only the system's folders and the program's own folder are searched.

namespace QuendaLauncher::Platform {

// Fails only when the system refuses the change.
void RestrictLibrarySearchPath();

}  // namespace QuendaLauncher::Platform
