/*
 * Both functions are empty, so calling them has no effect.
 */
#include "process/ProcessUtils.h"

void InitializeProcessUtils() { }

void FinalizeProcessUtils() { }
