#include "Commands.h"

#include <cstdio>

int RunServe(int, char**)
{
    std::fputs("此命令尚未提供\n", stderr);
    return 2;
}
