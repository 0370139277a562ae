/*
 * Security contexts: InitializeSecurityContextW and DeleteSecurityContext, plus the server and
 * query entry points this client-only provider does not offer.
 *
 * A first step leaves nothing behind unless it succeeds: the new-context block is written only
 * then, so a step refused for a small buffer can simply be made again with a larger one.
 */
#include "handleregistry.h"
#include "contextflags.h"
#include "packagetable.h"
#include "sspiextras.h"
#include "statusmap.h"
#include "targetnamekeep.h"
#include "timestamp.h"
#include "tokenbuffers.h"
#include "trace.h"

#include <type_traits>

namespace {

// The caller's arguments that first and continuing steps have in common; StartContext and
// ContinueContext pass them on to StepContext unchanged. The pointers stay the caller's, and
// attributes is checked for null before it is written.
struct StepArguments {
    ULONG requirements;
    SecBuffer *input;  /* null on a first step */
    SecBuffer *output;
    ULONG *attributes;
    PTimeStamp expiry;
};

/* One gss_init_sec_context call on the context, its output stored as the caller asked. */
SECURITY_STATUS StepContext(ProviderContext *context, gss_cred_id_t credential,
                            const StepArguments &step)
{
    bool allocate = (step.requirements & ISC_REQ_ALLOCATE_MEMORY) != 0;
    gss_buffer_desc input = GSS_C_EMPTY_BUFFER;
    if (step.input != nullptr) {
        input.length = step.input->cbBuffer;
        input.value = step.input->pvBuffer;
    }
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    OM_uint32 flags = 0;
    OM_uint32 lifetime = 0;
    OM_uint32 minor = 0;
    gss_OID mechanism = GSS_C_NO_OID;
    gss_name_t target = context->plainInUse ? context->plainTarget : context->target;
    OM_uint32 major = gss_init_sec_context(
        &minor, credential, &context->context, target, context->package->mech,
        MapRequirementFlags(step.requirements), GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
        step.input != nullptr ? &input : GSS_C_NO_BUFFER, &mechanism, &output, &flags, &lifetime);
    if (ProviderTraceOn()) {
        /* SPNEGO names the mechanism it settled on only once the context is complete. */
        char asked[64];
        char actual[64];
        ProviderTrace("gss_init_sec_context: mechanism %s (in use: %s), major 0x%08x, token in "
                      "%zu, out %zu",
                      MechanismName(context->package->mech, asked, sizeof asked),
                      mechanism == GSS_C_NO_OID ? "not told yet"
                                                : MechanismName(mechanism, actual, sizeof actual),
                      major, input.length, output.length);
    }
    SECURITY_STATUS status = MapStepStatus(major, minor, context->package->mech,
                                           step.input != nullptr ? &input : nullptr);
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
        SECURITY_STATUS stored = StoreOutputToken(&output, allocate, step.output);
        if (stored != SEC_E_OK) {
            status = stored;
        } else {
            context->established = status == SEC_E_OK;
            if (step.attributes != nullptr) {
                *step.attributes = MapReturnedFlags(flags, step.requirements);
            }
            SetExpiry(step.expiry, lifetime);
        }
    }
    DiscardGssToken(&output);
    return status;
}

/* Negotiate's krb5 form of the name serves krb5 only: from here on the context passes the plain
 * name, with a new GSS context, so that SPNEGO can pick another mechanism (gss-ntlmssp); later
 * contexts for the target on the credential start with the plain name. */
void UsePlainTargetName(ProviderContext *context)
{
    OM_uint32 minor = 0;
    if (context->context != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&minor, &context->context, GSS_C_NO_BUFFER);
    }
    context->plainInUse = true;
    if (context->targetKeep != nullptr) {
        PreferPlainTargetName(context->targetKeep, context->target);
    }
    PROVIDER_TRACE("Negotiate: the step is made again with the plain target name (another "
                   "mechanism than krb5 may serve it)");
}

/* The server answered the first token by picking another mechanism than krb5, which the krb5
 * form of the name cannot serve: a new SPNEGO context with the plain name makes the first step
 * again (the same mechanism list, so the server sees no difference; its output is not sent), and
 * the server's answer goes to it. */
SECURITY_STATUS ReplayFirstStepWithPlainName(ProviderContext *context, gss_cred_id_t credential,
                                             const StepArguments &step)
{
    UsePlainTargetName(context);
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    OM_uint32 major = gss_init_sec_context(
        &minor, credential, &context->context, context->plainTarget, context->package->mech,
        MapRequirementFlags(step.requirements), GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
        GSS_C_NO_BUFFER, nullptr, &output, nullptr, nullptr);
    DiscardGssToken(&output);
    return major == GSS_S_CONTINUE_NEEDED ? SEC_E_OK
                                          : MapGssStatus(major, minor, context->package->mech);
}

SECURITY_STATUS StartContext(PCredHandle credentialHandle, SEC_WCHAR *targetName,
                             PCtxtHandle newContext, const StepArguments &step)
{
    std::shared_ptr<ProviderCredential> credential = FindCredential(credentialHandle);
    if (credential == nullptr) {
        return SEC_E_INVALID_HANDLE;
    }
    if (newContext == nullptr) {
        return SEC_E_INVALID_PARAMETER;
    }
    gss_name_t target = GSS_C_NO_NAME;
    gss_name_t plain = GSS_C_NO_NAME;
    bool kept = false;
    SECURITY_STATUS status = BorrowTargetName(credential->names, targetName, credential->package,
                                              &target, &plain, &kept);
    if (status != SEC_E_OK) {
        return status;
    }
    TargetNameKeep *keep = kept ? credential->names : nullptr;
    std::shared_ptr<ProviderContext> context = MakeProviderObject(DestroyContext);
    if (context == nullptr) {
        if (keep != nullptr) {
            ReturnTargetName(keep, target);
        } else {
            ReleaseTargetNames(&target, &plain);
        }
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    context->package = credential->package;
    context->target = target;
    context->plainTarget = plain;
    context->targetKeep = keep;
    context->credential = credential;
    status = StepContext(context.get(), credential->credential, step);
    /* krb5 failed (no ticket, a service the KDC does not know) and SPNEGO could not try NTLM
     * with the krb5 form of the name; a GSS context still there failed only to store its token. */
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && plain != GSS_C_NO_NAME &&
        context->context == GSS_C_NO_CONTEXT) {
        UsePlainTargetName(context.get());
        status = StepContext(context.get(), credential->credential, step);
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        return status; /* the GSS context goes with the last reference */
    }
    if (!RegisterContext(context, newContext)) {
        if ((step.requirements & ISC_REQ_ALLOCATE_MEMORY) != 0) {
            ReleaseContextBuffer(step.output->pvBuffer);
            step.output->pvBuffer = nullptr;
            step.output->cbBuffer = 0;
        }
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    return status;
}

SECURITY_STATUS ContinueContext(PCredHandle credentialHandle, PCtxtHandle currentContext,
                                PCtxtHandle newContext, const StepArguments &step)
{
    std::shared_ptr<ProviderContext> context = FindContext(currentContext);
    if (context == nullptr) {
        return SEC_E_INVALID_HANDLE;
    }
    /* The credentials are those the context was made from; a handle passed must still be live. */
    if (credentialHandle != nullptr && FindCredential(credentialHandle) == nullptr) {
        return SEC_E_INVALID_HANDLE;
    }
    if (step.input == nullptr) {
        return SEC_E_INVALID_TOKEN;
    }
    std::lock_guard<std::mutex> guard(context->lock);
    if (context->established || context->failed || context->context == GSS_C_NO_CONTEXT) {
        return SEC_E_OUT_OF_SEQUENCE;
    }
    SECURITY_STATUS status = SEC_E_OK;
    if (context->plainTarget != GSS_C_NO_NAME && !context->plainInUse &&
        !context->answered &&
        SpnegoReplyPicksOtherThanKerberos(step.input->pvBuffer, step.input->cbBuffer)) {
        status = ReplayFirstStepWithPlainName(context.get(), context->credential->credential, step);
    }
    context->answered = true;
    if (status == SEC_E_OK) {
        status = StepContext(context.get(), context->credential->credential, step);
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        context->failed = true;
        return status;
    }
    if (newContext != nullptr && newContext != currentContext) {
        *newContext = *currentContext;
    }
    return status;
}

} // namespace

PROVIDER_EXPORT SECURITY_STATUS SEC_ENTRY InitializeSecurityContextW(
    PCredHandle credentialHandle, PCtxtHandle currentContext, SEC_WCHAR *targetName,
    ULONG requirements, ULONG reserved1, ULONG targetDataRepresentation, PSecBufferDesc input,
    ULONG reserved2, PCtxtHandle newContext, PSecBufferDesc output, ULONG *attributes,
    PTimeStamp expiry)
{
    (void)reserved1;
    (void)reserved2;
    (void)targetDataRepresentation; /* tokens have one byte order */
    StepArguments step = {requirements, nullptr, nullptr, attributes, expiry};
    // Both buffers are looked up before a context is made or advanced, so a descriptor refused
    // here does not mark a continuing context as failed.
    SECURITY_STATUS status = FindOutputToken(output, (requirements & ISC_REQ_ALLOCATE_MEMORY) != 0,
                                             &step.output);
    if (status == SEC_E_OK) {
        status = FindInputToken(input, &step.input);
    }
    if (status == SEC_E_OK) {
        if (currentContext == nullptr) {
            /* A token given to a first step has no context to belong to: it is not used. */
            step.input = nullptr;
            status = StartContext(credentialHandle, targetName, newContext, step);
        } else {
            status = ContinueContext(credentialHandle, currentContext, newContext, step);
        }
    }
    if (ProviderTraceOn()) {
        // Looked up again only to name the package: a continuing call may come without a
        // credential handle, and then the context tells it.
        std::shared_ptr<ProviderCredential> credential = FindCredential(credentialHandle);
        std::shared_ptr<ProviderContext> context = FindContext(currentContext);
        const PackageEntry *package = credential != nullptr ? credential->package
                                      : context != nullptr  ? context->package
                                                            : nullptr;
        char target[256];
        // On failure the length is traced as 0, because cbBuffer may still hold the size of the
        // caller's buffer and not that of a token.
        bool produced = (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) &&
                        step.output != nullptr;
        ProviderTrace("InitializeSecurityContextW (%s step): package %s, target \"%s\", "
                      "requirements 0x%08x, token in %lu, out %lu -> %s 0x%08x",
                      currentContext == nullptr ? "first" : "continuing",
                      PackageNameForTrace(package),
                      WideForTrace(targetName, target, sizeof target), (unsigned)requirements,
                      step.input != nullptr ? (unsigned long)step.input->cbBuffer : 0UL,
                      produced ? (unsigned long)step.output->cbBuffer : 0UL, StatusName(status),
                      (unsigned)status);
    }
    return status;
}
static_assert(std::is_same<decltype(&InitializeSecurityContextW),
                           INITIALIZE_SECURITY_CONTEXT_FN_W>::value,
              "the SDK's signature");

// The reference RemoveContext returns is dropped at the end of the comparison, so the context is
// destroyed here unless someone else still holds it.
PROVIDER_EXPORT SECURITY_STATUS SEC_ENTRY DeleteSecurityContext(PCtxtHandle contextHandle)
{
    /* A step under way on another thread keeps the context until it returns. */
    SECURITY_STATUS status =
        RemoveContext(contextHandle) != nullptr ? SEC_E_OK : SEC_E_INVALID_HANDLE;
    PROVIDER_TRACE("DeleteSecurityContext -> %s 0x%08x", StatusName(status), (unsigned)status);
    return status;
}
static_assert(std::is_same<decltype(&DeleteSecurityContext), DELETE_SECURITY_CONTEXT_FN>::value,
              "the SDK's signature");

// Refuses without reading its arguments; newContext, output, attributes and expiry stay as the
// caller left them.
PROVIDER_EXPORT SECURITY_STATUS SEC_ENTRY AcceptSecurityContext(
    PCredHandle credentialHandle, PCtxtHandle currentContext, PSecBufferDesc input,
    ULONG requirements, ULONG targetDataRepresentation, PCtxtHandle newContext,
    PSecBufferDesc output, ULONG *attributes, PTimeStamp expiry)
{
    (void)credentialHandle;
    (void)currentContext;
    (void)input;
    (void)requirements;
    (void)targetDataRepresentation;
    (void)newContext;
    (void)output;
    (void)attributes;
    (void)expiry;
    PROVIDER_TRACE("%s -> SEC_E_UNSUPPORTED_FUNCTION 0x%08x", "AcceptSecurityContext",
                   (unsigned)SEC_E_UNSUPPORTED_FUNCTION);
    return SEC_E_UNSUPPORTED_FUNCTION;
}
static_assert(std::is_same<decltype(&AcceptSecurityContext), ACCEPT_SECURITY_CONTEXT_FN>::value,
              "the SDK's signature");

// Refuses whatever the attribute is and leaves buffer unwritten, so the caller must check the
// status before reading it.
PROVIDER_EXPORT SECURITY_STATUS SEC_ENTRY QueryContextAttributesW(PCtxtHandle contextHandle,
                                                                 ULONG attribute, void *buffer)
{
    (void)contextHandle;
    (void)attribute;
    (void)buffer;
    PROVIDER_TRACE("%s -> SEC_E_UNSUPPORTED_FUNCTION 0x%08x", "QueryContextAttributesW",
                   (unsigned)SEC_E_UNSUPPORTED_FUNCTION);
    return SEC_E_UNSUPPORTED_FUNCTION;
}
static_assert(std::is_same<decltype(&QueryContextAttributesW),
                           QUERY_CONTEXT_ATTRIBUTES_FN_W>::value,
              "the SDK's signature");
