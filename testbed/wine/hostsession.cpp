/* The Wine test host's session: the module loaded by path under a fake VM. */
#include "hostsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

/* ------------------------------------------------------------------------------------------
 * A VM with the module loaded
 * ------------------------------------------------------------------------------------------ */

std::wstring modulePath;

// The VM is created only after the module has loaded, so the early return has nothing of its own
// to release. The session ends in reverse order of its setup: VM first, then module.
bool WithSession(std::string *why, const std::function<bool(Session &session)> &body)
{
    Session session;
    if (!LoadModuleEntries(modulePath, &session.module, why)) {
        return false;
    }
    session.jvm = FakeJvmCreate();
    session.env = &session.jvm->env;
    bool ok = body(session);
    // Runs before violations is read, so whatever it adds there counts against this session as
    // well.
    FakeJvmCheckReleased(session.jvm);
    bool clean = session.jvm->violations.empty();
    // A reason already written by the body is kept. The misuse still fails the session, because
    // clean is part of the result even when its text is not reported.
    if (!clean && why->empty()) {
        *why = "JNI misuse: " + session.jvm->violations[0];
    }
    FakeJvmDestroy(session.jvm);
    UnloadModuleEntries(&session.module);
    return ok && clean;
}

/* "class: message" of the pending exception, cleared as a Java catch would; "" if none. */
std::string TakeException(Session *session)
{
    FakeJvm *jvm = session->jvm;
    if (!jvm->exceptionPending) {
        return std::string();
    }
    // Both strings are copied before the exception is cleared, so the returned text does not
    // depend on what clearing does to them.
    std::string text = jvm->pendingClass + ": " + jvm->pendingMessage;
    FakeJvmClearException(jvm);
    return text;
}

/* Compares what a call left pending with what was expected ("" for nothing). */
bool ExpectPending(Session *session, const char *step, const std::string &expected,
                   std::string *why)
{
    // Taking the exception also clears it, on a mismatch too, so the next step starts with none
    // pending.
    std::string actual = TakeException(session);
    if (actual == expected) {
        return true;
    }
    *why = std::string(step) + ": expected [" + expected + "], got [" + actual + "]";
    return false;
}

// On Windows wchar_t is one UTF-16 unit, so each is copied as it stands and a surrogate pair stays
// two units. The text must not be null and ends at its first zero.
jstring NewString(Session *session, const wchar_t *text)
{
    std::u16string units;
    for (; *text != 0; text++) {
        units.push_back((char16_t)*text);
    }
    return FakeJvmNewString(session->jvm, units);
}

bool CreateInitialized(Session *session, const wchar_t *name, jint selector,
                       const std::string &initializeException, jlong *handle, std::string *why)
{
    *handle = session->module.nativeCreate(session->env, nullptr);
    // With an unexpected exception from nativeCreate, nativeInitialize2 is not called, but *handle
    // already holds what was returned, so WithRecord can still clean it up.
    if (!ExpectPending(session, "nativeCreate", "", why)) {
        return false;
    }
    session->module.nativeInitialize2(session->env, nullptr, *handle, NewString(session, name),
                                      selector);
    return ExpectPending(session, "nativeInitialize2", initializeException, why);
}

bool WithRecord(Session *session, const wchar_t *name, jint selector,
                const std::string &initializeException, const std::string &cleanupException,
                const std::function<bool(jlong handle)> &body, std::string *why)
{
    jlong handle = 0;
    bool ok = CreateInitialized(session, name, selector, initializeException, &handle, why);
    ok = ok && body(handle);
    // Cleanup depends on the handle and not on ok, so a record is also released when initialising
    // or the body failed. A zero handle means there is nothing to clean up.
    if (handle != 0) {
        session->module.nativeCleanup(session->env, nullptr, handle);
        // ExpectPending stands left of && so that it runs even when ok is already false; otherwise
        // an exception from cleanup would stay pending for the next step.
        ok = ExpectPending(session, "nativeCleanup", cleanupException, why) && ok;
    }
    return ok;
}

// A null array and an empty one both give an empty vector, so a caller that must tell them apart
// has to test the array itself. The cast keeps the bit pattern: jbyte -1 becomes 0xFF.
std::vector<unsigned char> TokenBytes(jbyteArray array)
{
    std::vector<unsigned char> bytes;
    if (array != nullptr) {
        for (jbyte b : FakeJvmBytes(array)) {
            bytes.push_back((unsigned char)b);
        }
    }
    return bytes;
}

jbyteArray NewToken(Session *session, const std::vector<unsigned char> &bytes)
{
    return FakeJvmNewByteArray(session->jvm, std::vector<jbyte>(bytes.begin(), bytes.end()));
}

// Lower-case digits without padding, so 255 gives "0xff". On Windows unsigned long has 32 bits, so
// the longest text is ten characters and fits.
std::string Hex(unsigned long value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

/* ------------------------------------------------------------------------------------------
 * fakesecur32 record
 * ------------------------------------------------------------------------------------------ */

std::vector<std::string> ReadRecord(void)
{
    std::vector<std::string> lines;
    char path[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("JDBCAUTH_FAKE_PROVIDER_RECORD", path, sizeof path);
    // An unset variable, a path that does not fit and a file that cannot be opened all read as an
    // empty record.
    if (length == 0 || length >= sizeof path) {
        return lines;
    }
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return lines;
    }
    char line[512];
    while (fgets(line, sizeof line, file) != nullptr) {
        size_t n = strlen(line);
        // The file is opened in binary mode, so a line may still end in CR LF: "abc\r\n" is cut
        // from five characters to three.
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) {
            line[--n] = 0;
        }
        lines.push_back(line);
    }
    fclose(file);
    return lines;
}

/* The lines written since a count taken earlier. */
std::vector<std::string> RecordSince(size_t count)
{
    std::vector<std::string> lines = ReadRecord();
    // The count is clamped to the number of lines. With five lines, a count of 3 leaves the last
    // two, while a count of 9 leaves none instead of moving the iterator past the end.
    lines.erase(lines.begin(), lines.begin() + (count < lines.size() ? count : lines.size()));
    return lines;
}

std::string JoinLines(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += (text.empty() ? "" : " | ") + line;
    }
    return text;
}

// The match is exact in number, order and text, so an extra line fails it too. The value of since
// has to be taken before the step under test; an empty expected list asserts that the step wrote
// nothing.
bool ExpectRecord(const char *step, size_t since, const std::vector<std::string> &expected,
                  std::string *why)
{
    std::vector<std::string> actual = RecordSince(since);
    if (actual == expected) {
        return true;
    }
    *why = std::string(step) + ": provider record [" + JoinLines(actual) + "], expected [" +
           JoinLines(expected) + "]";
    return false;
}
