#pragma once
// Requests of the session to end the program (SIGTERM at logout or shutdown, SIGINT, SIGHUP),
// turned into a readable descriptor so that the UI thread closes the application in order
// instead of the process dying between two writes.

namespace QuendaLauncher::Platform {

// Installs the handlers once and returns the descriptor that becomes readable on each request.
// Read it empty after waking up. Fails with IoError when the descriptor cannot be made.
int TerminationRequestDescriptor();

}  // namespace QuendaLauncher::Platform
