/*
 * QuerySecurityPackageInfoW and FreeContextBuffer: the description of a package, in one block
 * of the provider's own that FreeContextBuffer releases with every other such buffer.
 */
#include "handleregistry.h"
#include "packagetable.h"
#include "sspiextras.h"
#include "trace.h"

#include <string.h>

#include <type_traits>

// Answers a query for a package by looking it up in the package table and copying its entry into a
// buffer the caller then owns. The fixed structure and both strings share that one allocation, so
// a single FreeContextBuffer call ends the life of all three. The exported query only wraps the
// helper, so that success and every failure pass through the same trace.
static size_t WideLength(const SEC_WCHAR *text)
{
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

static SECURITY_STATUS DescribePackage(SEC_WCHAR *packageName, PSecPkgInfoW *packageInfo)
{
    // On this and every other failure *packageInfo is left unwritten.
    if (packageInfo == nullptr) {
        return SEC_E_INVALID_PARAMETER;
    }
    const PackageEntry *package = FindPackage(packageName);
    // The null test must come first, since IsPackageInstalled reads the entry. A known package
    // whose mechanism is absent gets the same status as an unknown or null name.
    if (package == nullptr || !IsPackageInstalled(package)) {
        return SEC_E_SECPKG_NOT_FOUND;
    }
    // The added one counts the terminator, which the copies below rely on: "NTLM" takes 5 units
    // and its comment 22, so 54 bytes follow the structure.
    size_t nameUnits = WideLength(package->name) + 1;
    size_t commentUnits = WideLength(package->comment) + 1;
    size_t size = sizeof(SecPkgInfoW) + (nameUnits + commentUnits) * sizeof(SEC_WCHAR);
    unsigned char *block = (unsigned char *)AllocateContextBuffer(size);
    if (block == nullptr) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    SecPkgInfoW *info = (SecPkgInfoW *)block;
    SEC_WCHAR *name = (SEC_WCHAR *)(block + sizeof(SecPkgInfoW));
    SEC_WCHAR *comment = name + nameUnits;
    memcpy(name, package->name, nameUnits * sizeof(SEC_WCHAR));
    memcpy(comment, package->comment, commentUnits * sizeof(SEC_WCHAR));
    info->fCapabilities = package->capabilities;
    info->wVersion = 1;
    info->wRPCID = package->rpcId;
    info->cbMaxToken = package->maxToken;
    // Both pointers lead into the block itself and must not be freed on their own.
    info->Name = name;
    info->Comment = comment;
    *packageInfo = info;
    return SEC_E_OK;
}
PROVIDER_EXPORT SECURITY_STATUS SEC_ENTRY QuerySecurityPackageInfoW(SEC_WCHAR *packageName,
                                                                   PSecPkgInfoW *packageInfo)
{
    SECURITY_STATUS status = DescribePackage(packageName, packageInfo);
    if (ProviderTraceOn()) {
        char name[64];
        ProviderTrace("QuerySecurityPackageInfoW: package \"%s\" -> %s 0x%08x",
                      WideForTrace(packageName, name, sizeof name), StatusName(status),
                      (unsigned)status);
    }
    return status;
}
static_assert(std::is_same<decltype(&QuerySecurityPackageInfoW),
                           QUERY_SECURITY_PACKAGE_INFO_FN_W>::value,
              "the SDK's signature");

PROVIDER_EXPORT SECURITY_STATUS SEC_ENTRY FreeContextBuffer(void *buffer)
{
    // Releasing null succeeds and leaves no trace line.
    if (buffer == nullptr) {
        return SEC_E_OK;
    }
    /* Windows would corrupt its heap on a foreign address; here it is refused. */
    SECURITY_STATUS status = ReleaseContextBuffer(buffer) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
    PROVIDER_TRACE("FreeContextBuffer -> %s 0x%08x", StatusName(status), (unsigned)status);
    return status;
}
static_assert(std::is_same<decltype(&FreeContextBuffer), FREE_CONTEXT_BUFFER_FN>::value,
              "the SDK's signature");
