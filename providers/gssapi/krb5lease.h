/*
 * The provider's one way to a krb5 context (krb5lease.cpp): leased from a small pool for the
 * calling thread, until the end of the scope.
 */
#ifndef TQ_PROVIDER_GSSAPI_KRB5LEASE_H
#define TQ_PROVIDER_GSSAPI_KRB5LEASE_H

#include <krb5/krb5.h>

#include <string>

struct PooledContext;

/* A krb5 context for the calling thread until the end of the scope (a krb5 context serves one
 * thread at a time); context() is null when none could be made. A context is made for one value
 * of KRB5_CONFIG and one state of its files (NoteKrb5Configuration); another value or state gets
 * a new context. The pool's lock is held only to take a context or give it back. */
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

/* Tells the pool the state of every krb5 configuration file as seen now (ccachestate.h gives it
 * as text). MIT parses the configuration once for all the contexts open in the process and looks
 * again only at the top-level files, so while the pool keeps contexts open an edit to an
 * included file would never be read: when the state differs from the one told last, the idle
 * contexts are freed, and those lent out when they come back. */
void NoteKrb5Configuration(const std::string &state);

#endif
