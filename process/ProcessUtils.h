#pragma once
// Module ProcessUtils: the command-line tokenizer, the pseudo-terminal runner and the reaper
// of the children the runner terminates, each in a file of its own.

#include "process/ProcessReaper.h"
#include "process/ProcessRunner.h"
#include "process/ProcessTokenizer.h"

// The module's start-up and finalisation, in its place in the program's module order. The
// module keeps no state between calls, so there is nothing to set up or release.
void InitializeProcessUtils();
void FinalizeProcessUtils();
