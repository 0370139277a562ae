/*
 * The provider's trace: off unless TQJDBCAUTH_TRACE names "stderr" or a file when the library
 * loads. One line per event; never a token byte, a password or a key.
 */
#ifndef TQ_PROVIDER_GSSAPI_TRACE_H
#define TQ_PROVIDER_GSSAPI_TRACE_H

/* Whether the trace is on; read once, at load. */
bool ProviderTraceOn();

/* Writes one line (a time stamp and the thread go in front). */
void ProviderTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The form every call site uses: costs one test of a flag when the trace is off. */
#define PROVIDER_TRACE(...)                                                                       \
    do {                                                                                          \
        if (ProviderTraceOn()) ProviderTrace(__VA_ARGS__);                                        \
    } while (0)

#endif
