/*
 * Counts the krb5 contexts the process makes: krb5_init_context as the program defines it
 * stands in front of libkrb5's for every caller (MIT's GSSAPI library makes one for most of its
 * krb5 calls), and each one takes MIT's global profile lock twice.
 */
#include "krb5contextcount.h"

#include <dlfcn.h>

#include <atomic>

static std::atomic<unsigned long> contextsMade(0);

extern "C" __attribute__((visibility("default"))) krb5_error_code
krb5_init_context(krb5_context *context)
{
    typedef krb5_error_code (*InitContext)(krb5_context *);
    static InitContext real = (InitContext)dlsym(RTLD_NEXT, "krb5_init_context");
    contextsMade.fetch_add(1);
    return real != nullptr ? real(context) : KRB5_CONFIG_CANTOPEN;
}

unsigned long Krb5ContextsMade()
{
    return contextsMade.load();
}
