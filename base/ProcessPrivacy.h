#pragma once
// Keeping a program's memory to itself. Kiln holds the password while it runs: neither a
// core file nor another process of the same user (a debugger, a reader of
// /proc/<pid>/mem) may see it.

// Sets the core file limit to 0, the hard limit too so nothing started later raises it, and
// makes the process non-dumpable, which also keeps the user's other processes out of its
// /proc entries. Each program calls it first thing; false when either could not be done.
// Children are not affected past exec, which makes them dumpable again (the runner gives
// them no core files of their own).
bool MakeMemoryPrivate();
