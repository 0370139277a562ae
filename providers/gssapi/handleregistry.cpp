/*
 * The registry of live handles and of buffers handed to callers. A handle block holds the
 * object's address in dwLower and a tag in dwUpper that no other handle ever had, so a stale
 * block whose address was reused is still refused. Objects are reference counted: a context
 * being stepped on one thread survives a delete on another until the step returns.
 */
#include "handleregistry.h"
#include "logoncredentials.h"
#include "targetnamekeep.h"

#include <gssapi/gssapi.h>

#include <new>
#include <stdlib.h>
#include <unordered_map>

namespace {

// Turns shared provider objects into SSPI handle blocks and back, and tracks the memory given to
// callers. The typed Register, Find and Remove functions go through RegisterObject and
// LookUpObject, which share one map. Removing a handle drops only the registry's reference;
// DestroyCredential or DestroyContext does the teardown once the last holder lets go. Buffers have
// their own map under the same mutex, and an address is freed on release only if it is recorded
// there.
enum HandleKind { CredentialKind = 1, ContextKind = 2 };

struct RegistryEntry {
    HandleKind kind;
    ULONG_PTR tag;
    // The pointer's type is erased but its deleter is not: the last reference still runs the one
    // given when the pointer was made.
    std::shared_ptr<void> object;
};

struct Registry {
    std::mutex lock;
    std::unordered_map<ULONG_PTR, RegistryEntry> handles;
    // The requested size of each live buffer, needed to wipe it on release.
    std::unordered_map<void *, size_t> buffers;
    ULONG_PTR nextSerial = 1;
};

/* Never destroyed: objects left live at exit are not released behind GSSAPI's own teardown. */
Registry &TheRegistry()
{
    static Registry *registry = new Registry;
    return *registry;
}

const ULONG_PTR tagMarks[] = {0, 0x54514352u, 0x54514358u}; /* "TQCR", "TQCX" */

bool RegisterObject(HandleKind kind, const std::shared_ptr<void> &object, SecHandle *handle)
{
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    ULONG_PTR key = (ULONG_PTR)object.get();
    // The shift leaves the low byte to the kind's mark, 0x52 or 0x58, so tags of different kinds
    // differ even before the serial counts. The first serial, for a credential, gives 0x100 ^
    // 0x54514352 = 0x54514252.
    ULONG_PTR tag = (registry.nextSerial++ << 8) ^ tagMarks[kind];
    try {
        registry.handles[key] = RegistryEntry{kind, tag, object};
    } catch (const std::bad_alloc &) {
        return false;
    }
    handle->dwLower = key;
    handle->dwUpper = tag;
    return true;
}

std::shared_ptr<void> LookUpObject(HandleKind kind, const SecHandle *handle, bool remove)
{
    if (handle == nullptr || handle->dwLower == 0) {
        return nullptr;
    }
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.handles.find(handle->dwLower);
    if (found == registry.handles.end() || found->second.kind != kind ||
        found->second.tag != handle->dwUpper) {
        return nullptr;
    }
    // Copied before the erase so that the registry's reference is not the last one: the deleter
    // calls into GSSAPI and must not run while the registry's lock is held.
    std::shared_ptr<void> object = found->second.object;
    if (remove) {
        registry.handles.erase(found);
    }
    return object;
}

} // namespace

bool RegisterCredential(const std::shared_ptr<ProviderCredential> &credential, SecHandle *handle)
{
    return RegisterObject(CredentialKind, credential, handle);
}

bool RegisterContext(const std::shared_ptr<ProviderContext> &context, SecHandle *handle)
{
    return RegisterObject(ContextKind, context, handle);
}

std::shared_ptr<ProviderCredential> FindCredential(const SecHandle *handle)
{
    // The cast from void is sound because the lookup refuses an entry of another kind.
    return std::static_pointer_cast<ProviderCredential>(LookUpObject(CredentialKind, handle, false));
}

std::shared_ptr<ProviderContext> FindContext(const SecHandle *handle)
{
    return std::static_pointer_cast<ProviderContext>(LookUpObject(ContextKind, handle, false));
}

std::shared_ptr<ProviderCredential> RemoveCredential(const SecHandle *handle)
{
    return std::static_pointer_cast<ProviderCredential>(LookUpObject(CredentialKind, handle, true));
}

std::shared_ptr<ProviderContext> RemoveContext(const SecHandle *handle)
{
    return std::static_pointer_cast<ProviderContext>(LookUpObject(ContextKind, handle, true));
}

void *AllocateContextBuffer(size_t size)
{
    // A zero size still gets one byte, so null can only mean that memory ran out.
    void *buffer = malloc(size != 0 ? size : 1);
    if (buffer == nullptr) {
        return nullptr;
    }
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    try {
        registry.buffers[buffer] = size;
    } catch (const std::bad_alloc &) {
        free(buffer);
        return nullptr;
    }
    return buffer;
}

bool ReleaseContextBuffer(void *buffer)
{
    size_t size = 0;
    {
        Registry &registry = TheRegistry();
        std::lock_guard<std::mutex> guard(registry.lock);
        auto found = registry.buffers.find(buffer);
        if (found == registry.buffers.end()) {
            return false;
        }
        size = found->second;
        // The entry goes before the memory is freed. In the other order, malloc could hand the
        // address to another thread and this erase would remove that thread's new entry. A second
        // release of the same address finds nothing and returns false.
        registry.buffers.erase(found);
    }
    SecureZeroMemory(buffer, size);
    free(buffer);
    return true;
}

void DestroyCredential(ProviderCredential *credential)
{
    OM_uint32 minor = 0;
    // A borrowed GSS credential belongs to the logon credential, so it is given back here and not
    // released.
    if (credential->logon != nullptr) {
        ReturnLogonCredential(credential->logon); /* the names stay with it */
    } else {
        if (credential->credential != GSS_C_NO_CREDENTIAL) {
            gss_release_cred(&minor, &credential->credential);
        }
        ReleaseTargetNameKeep(credential->names);
    }
    delete credential;
}

void DestroyContext(ProviderContext *context)
{
    OM_uint32 minor = 0;
    if (context->context != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&minor, &context->context, GSS_C_NO_BUFFER);
    }
    if (context->targetKeep != nullptr) {
        ReturnTargetName(context->targetKeep, context->target);
    } else {
        ReleaseTargetNames(&context->target, &context->plainTarget);
    }
    // Also drops the context's reference to its credential, which may run DestroyCredential; the
    // GSS context is already gone by then.
    delete context;
}
