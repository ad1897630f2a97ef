#include <cstdio>

int main()
{
    std::puts("Kiln: the window is not built yet.");
    return 0;
}
