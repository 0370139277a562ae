/*
 * The scripted provider: the fake provider exported under the provider's own entry names. Its
 * script is a text file named by TQ_FAKE_PROVIDER_SCRIPT, read again at every call, so that one
 * process can run many cases. One line per call result:
 *
 *     <EntryName> <status, e.g. 0x8009030e> [<token length, InitializeSecurityContextW only>]
 *
 * The kth line of an entry applies to its kth call since the script last changed; its last line
 * applies to every later call. An entry without lines behaves as the fake does by default
 * (success; a first step continues with a small deterministic token). Without the variable no
 * file is read at all, which makes the provider nearly free for benchmarks.
 */
#include "fakeprovider.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

struct ScriptLine {
    SECURITY_STATUS status;
    unsigned long tokenLength;
};

static std::mutex scriptLock;
static std::string scriptText;
static std::map<std::string, std::vector<ScriptLine>> scriptLines;
static std::map<std::string, size_t> scriptCalls;

static void ParseScript(const std::string &text)
{
    scriptLines.clear();
    scriptCalls.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        char entry[64];
        char status[32];
        unsigned long length = 0;
        int fields = sscanf(line.c_str(), "%63s %31s %lu", entry, status, &length);
        if (fields < 2 || entry[0] == '#') {
            continue;
        }
        ScriptLine parsed = {(SECURITY_STATUS)(ULONG)strtoul(status, nullptr, 0),
                             fields == 3 ? length : 16};
        scriptLines[entry].push_back(parsed);
    }
}

/* The scripted result of this call of the entry, if the script has one. */
static bool TakeScriptLine(const char *entry, ScriptLine *result)
{
    const char *path = getenv("TQ_FAKE_PROVIDER_SCRIPT");
    if (path == nullptr) {
        return false;
    }
    std::string text;
    FILE *file = fopen(path, "r");
    if (file != nullptr) {
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
            text.append(chunk, n);
        }
        fclose(file);
    }
    std::lock_guard<std::mutex> hold(scriptLock);
    if (text != scriptText) {
        scriptText = text;
        ParseScript(text);
    }
    auto lines = scriptLines.find(entry);
    if (lines == scriptLines.end() || lines->second.empty()) {
        return false;
    }
    size_t call = scriptCalls[entry]++;
    *result = lines->second[call < lines->second.size() ? call : lines->second.size() - 1];
    return true;
}

static void QueueStatus(std::deque<SECURITY_STATUS> &queue, const char *entry)
{
    ScriptLine line;
    std::lock_guard<std::mutex> hold(fakeProvider.lock);
    fakeProvider.record = false;
    queue.clear();
    if (TakeScriptLine(entry, &line)) {
        queue.push_back(line.status);
    }
}

#define PROVIDER_EXPORT extern "C" __attribute__((visibility("default"))) SECURITY_STATUS SEC_ENTRY

PROVIDER_EXPORT AcquireCredentialsHandleW(SEC_WCHAR *principal, SEC_WCHAR *package, ULONG use,
                                          void *logonId, void *authData, SEC_GET_KEY_FN getKey,
                                          void *getKeyArgument, PCredHandle credentials,
                                          PTimeStamp expiry)
{
    QueueStatus(fakeProvider.acquireStatuses, "AcquireCredentialsHandleW");
    return FakeAcquireCredentialsHandleW(principal, package, use, logonId, authData, getKey,
                                         getKeyArgument, credentials, expiry);
}

PROVIDER_EXPORT InitializeSecurityContextW(PCredHandle credentials, PCtxtHandle current,
                                           SEC_WCHAR *target, ULONG requirements, ULONG reserved1,
                                           ULONG representation, PSecBufferDesc input,
                                           ULONG reserved2, PCtxtHandle newContext,
                                           PSecBufferDesc output, ULONG *attributes,
                                           PTimeStamp expiry)
{
    ScriptLine line;
    {
        std::lock_guard<std::mutex> hold(fakeProvider.lock);
        fakeProvider.record = false;
        fakeProvider.steps.clear();
        if (TakeScriptLine("InitializeSecurityContextW", &line)) {
            FakeStep step;
            step.status = line.status;
            step.token.resize(line.tokenLength);
            for (size_t i = 0; i < step.token.size(); i++) {
                step.token[i] = (unsigned char)(i * 7 + 1);
            }
            fakeProvider.steps.push_back(step);
        }
    }
    return FakeInitializeSecurityContextW(credentials, current, target, requirements, reserved1,
                                          representation, input, reserved2, newContext, output,
                                          attributes, expiry);
}

PROVIDER_EXPORT DeleteSecurityContext(PCtxtHandle context)
{
    QueueStatus(fakeProvider.deleteStatuses, "DeleteSecurityContext");
    return FakeDeleteSecurityContext(context);
}

PROVIDER_EXPORT FreeCredentialsHandle(PCredHandle credentials)
{
    QueueStatus(fakeProvider.freeCredentialsStatuses, "FreeCredentialsHandle");
    return FakeFreeCredentialsHandle(credentials);
}

PROVIDER_EXPORT FreeContextBuffer(void *buffer)
{
    return FakeFreeContextBuffer(buffer);
}

PROVIDER_EXPORT AcceptSecurityContext(PCredHandle a, PCtxtHandle b, PSecBufferDesc c, ULONG d,
                                      ULONG e, PCtxtHandle f, PSecBufferDesc g, ULONG *h,
                                      PTimeStamp i)
{
    return FakeAcceptSecurityContext(a, b, c, d, e, f, g, h, i);
}

PROVIDER_EXPORT QuerySecurityPackageInfoW(SEC_WCHAR *name, PSecPkgInfoW *info)
{
    return FakeQuerySecurityPackageInfoW(name, info);
}

PROVIDER_EXPORT QueryContextAttributesW(PCtxtHandle context, ULONG attribute, void *buffer)
{
    return FakeQueryContextAttributesW(context, attribute, buffer);
}

PROVIDER_EXPORT QueryCredentialsAttributesW(PCredHandle credentials, ULONG attribute, void *buffer)
{
    return FakeQueryCredentialsAttributesW(credentials, attribute, buffer);
}
