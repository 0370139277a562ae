/*
 * UTF-16 text as the SSPI callers give it, in the UTF-8 that GSSAPI and the trace take
 * (wideutf8.cpp).
 */
#ifndef TQ_PROVIDER_GSSAPI_WIDEUTF8_H
#define TQ_PROVIDER_GSSAPI_WIDEUTF8_H

#include <sspi.h>

/* UTF-16 up to the first zero unit into UTF-8 (malloc'd, the caller frees it); false on an
 * unpaired surrogate, an over-long string (more than 32767 units, the SSPI limit) or no
 * memory. */
bool ConvertWideToUtf8(const SEC_WCHAR *wide, char **utf8);

#endif
