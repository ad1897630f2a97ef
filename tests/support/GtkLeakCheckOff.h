#pragma once
// GTK and fontconfig keep process-lifetime caches that LeakSanitizer reports as leaks, so a
// test program that brings up GTK runs without the leak check. Include this in one file of
// the program only: it defines the sanitizer's options hook, which a program has once.

extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}
