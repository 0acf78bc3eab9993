// A platform header that reaches up to the records.
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Platform/FileSystem.h"
