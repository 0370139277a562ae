/*
 * The provider's trace. Not written yet: always off.
 */
#include "trace.h"

bool ProviderTraceOn()
{
    return false;
}

void ProviderTrace(const char *, ...)
{
}
