#include "app/KilnMain.h"

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps its configuration for the life of the process: not a leak, and in a
// sanitizer build every run of kiln would otherwise end by reporting it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" const char* __lsan_default_options()
{
    return "print_suppressions=0";
}
#endif

int main(int argc, char** argv)
{
    return KilnMain(argc, argv);
}
