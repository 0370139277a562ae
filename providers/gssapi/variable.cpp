/*
 * Environment variables as MIT reads them: none in a process with AT_SECURE set.
 */
#include "variable.h"

#include <stdlib.h>

Variable::Variable(const char *name)
{
    const char *text = secure_getenv(name);
    set = text != nullptr;
    value = set ? text : "";
}
