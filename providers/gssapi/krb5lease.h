/*
 * The provider's one way to a krb5 context (krb5lease.cpp): leased from a small pool for the
 * calling thread, until the end of the scope.
 */
#ifndef TQ_PROVIDER_GSSAPI_KRB5LEASE_H
#define TQ_PROVIDER_GSSAPI_KRB5LEASE_H

#include <krb5/krb5.h>

struct PooledContext;

/* A krb5 context for the calling thread until the end of the scope (a krb5 context serves one
 * thread at a time); context() is null when none could be made. A context is made for one value
 * of KRB5_CONFIG: MIT's profile code looks at the files again (at most once a second) on each
 * lookup, so a changed file is still read; another value gets a new context. The pool's lock is
 * held only to take a context or give it back. */
class Krb5Lease {
public:
    Krb5Lease();
    ~Krb5Lease();
    Krb5Lease(const Krb5Lease &) = delete;
    Krb5Lease &operator=(const Krb5Lease &) = delete;

    krb5_context context() const;

private:
    PooledContext *held_ = nullptr;
};

#endif
