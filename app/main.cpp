#include "app/KilnMain.h"

int main(int argc, char** argv)
{
    return KilnMain(argc, argv);
}
