/*
 * Makes a unique folder under /tmp. If mkdtemp fails, path_ stays empty and the destructor removes
 * nothing.
 */
#include "ScratchDir.h"

#include <stdlib.h>

CScratchDir::CScratchDir()
{
    char name[] = "/tmp/kelvane-scratch-XXXXXX";
    const char* made = ::mkdtemp(name);
    if (made != nullptr)
        path_ = made;
}

CScratchDir::~CScratchDir()
{
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}
