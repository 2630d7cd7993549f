#include "Commands.h"

#include <cstdio>

int RunCheckMac(int, char**)
{
    std::fputs("此命令尚未提供\n", stderr);
    return 2;
}
