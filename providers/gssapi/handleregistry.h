/*
 * The objects behind the SSPI handles and the registry of live handles and buffers
 * (handleregistry.cpp): what the entry points share. A credential handle borrows from the
 * kept logon credentials, a context from the kept target names, and the deleters give back.
 */
#ifndef TQ_PROVIDER_GSSAPI_HANDLEREGISTRY_H
#define TQ_PROVIDER_GSSAPI_HANDLEREGISTRY_H

#include "logoncredentials.h"
#include "packagetable.h"
#include "targetnamekeep.h"

#include <sspi.h>

#include <gssapi/gssapi.h>

#include <stddef.h>

#include <memory>
#include <mutex>
#include <new>

struct ProviderCredential {
    const PackageEntry *package = nullptr;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    LogonCredential *logon = nullptr; /* what the credential is borrowed from, or null: it is
                                       * the handle's own */
    TargetNameKeep *names = nullptr;  /* the targets' mechanism names: the logon credential's,
                                       * or owned when there is none; null when memory ran out */
};

struct ProviderContext {
    std::mutex lock; /* one step at a time on one context */
    const PackageEntry *package = nullptr;
    std::shared_ptr<ProviderCredential> credential; /* kept alive while the context is */
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_name_t target = GSS_C_NO_NAME; /* the mechanism name, made once; every step passes it
                                        * again */
    gss_name_t plainTarget = GSS_C_NO_NAME; /* with Negotiate's krb5 form of the name: the
                                             * plain one, for a fallback to another mechanism */
    bool plainInUse = false; /* the steps pass plainTarget */
    bool answered = false;   /* a continuing step has run: the server's first answer is read */
    TargetNameKeep *targetKeep = nullptr; /* where the names are borrowed from, or null: the
                                           * context's own */
    bool established = false; /* the last step completed the handshake */
    bool failed = false;      /* a continuation step failed: only DeleteSecurityContext is left */
};

/* The one way to make a provider object: a new one with its fields at their defaults, owned by
 * a shared pointer whose deleter is destroy (DestroyCredential, DestroyContext); null when
 * memory runs out. The caller fills the fields once it holds the pointer. */
template <typename Object>
std::shared_ptr<Object> MakeProviderObject(void (*destroy)(Object *))
{
    Object *object = new (std::nothrow) Object;
    if (object == nullptr) {
        return nullptr;
    }
    try {
        return std::shared_ptr<Object>(object, destroy);
    } catch (const std::bad_alloc &) {
        return nullptr; /* destroy has run on the empty object */
    }
}

/* Each returns false when memory runs out; the handle block is written only on success. */
bool RegisterCredential(const std::shared_ptr<ProviderCredential> &credential, SecHandle *handle);
bool RegisterContext(const std::shared_ptr<ProviderContext> &context, SecHandle *handle);

/* The live object the block names, or null for a null, zero, stale or foreign block. */
std::shared_ptr<ProviderCredential> FindCredential(const SecHandle *handle);
std::shared_ptr<ProviderContext> FindContext(const SecHandle *handle);

/* Takes the object out of the registry; null when the block names no live object. */
std::shared_ptr<ProviderCredential> RemoveCredential(const SecHandle *handle);
std::shared_ptr<ProviderContext> RemoveContext(const SecHandle *handle);

/* Buffers handed to the caller, released by FreeContextBuffer; null when memory runs out. */
void *AllocateContextBuffer(size_t size);
/* False when the address is not a live buffer of the provider's; the memory is cleared first. */
bool ReleaseContextBuffer(void *buffer);

/* Deleters of the objects, run when the last reference goes. */
void DestroyCredential(ProviderCredential *credential);
void DestroyContext(ProviderContext *context);

#endif
