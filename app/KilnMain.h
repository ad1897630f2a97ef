#pragma once

// The program: options, the modules' start-up, the start-up thread, the window or the
// terminal front end, the modules' finalisation. Returns the exit code.
int KilnMain(int argc, char** argv);
