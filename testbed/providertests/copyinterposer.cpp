/* The provider's copy of a ticket cache with a write in the middle (copyinterposer.h). */
#include "copyinterposer.h"

#include <krb5/krb5.h>

#include <dlfcn.h>
#include <string.h>

#include <mutex>

namespace {

struct Armed {
    std::mutex lock;
    bool armed = false;
    bool done = false;
    bool pendingAfter = false; /* before() ran at new_unique; after() waits for the copy */
    CopyWrite when = CopyWrite::AroundTheWholeCopy;
    std::function<void()> before;
    std::function<void()> after;
};

Armed &TheArmed()
{
    static Armed armed;
    return armed;
}

template <typename Function>
Function RealEntry(const char *name)
{
    return (Function)dlsym(RTLD_NEXT, name);
}

} // namespace

void ArmCopyWrite(CopyWrite when, std::function<void()> before, std::function<void()> after)
{
    Armed &armed = TheArmed();
    std::lock_guard<std::mutex> guard(armed.lock);
    armed.armed = true;
    armed.done = false;
    armed.pendingAfter = false;
    armed.when = when;
    armed.before = std::move(before);
    armed.after = std::move(after);
}

bool CopyWriteDone()
{
    Armed &armed = TheArmed();
    std::lock_guard<std::mutex> guard(armed.lock);
    return armed.done;
}

/* The provider makes the memory copy first, then reads the source's principal. */
extern "C" krb5_error_code krb5_cc_new_unique(krb5_context context, const char *type,
                                              const char *hint, krb5_ccache *cache)
{
    using Entry = krb5_error_code (*)(krb5_context, const char *, const char *, krb5_ccache *);
    static Entry real = RealEntry<Entry>("krb5_cc_new_unique");
    krb5_error_code code = real(context, type, hint, cache);
    Armed &armed = TheArmed();
    std::lock_guard<std::mutex> guard(armed.lock);
    if (armed.armed && armed.when == CopyWrite::AroundTheWholeCopy && type != nullptr &&
        strcmp(type, "MEMORY") == 0) {
        armed.before();
        armed.pendingAfter = true;
    }
    return code;
}

extern "C" krb5_error_code krb5_cc_copy_creds(krb5_context context, krb5_ccache from,
                                              krb5_ccache to)
{
    using Entry = krb5_error_code (*)(krb5_context, krb5_ccache, krb5_ccache);
    static Entry real = RealEntry<Entry>("krb5_cc_copy_creds");
    Armed &armed = TheArmed();
    std::unique_lock<std::mutex> guard(armed.lock);
    bool around = armed.armed && armed.when == CopyWrite::AroundTheTickets;
    bool finish = armed.armed && (around || armed.pendingAfter);
    if (around) {
        armed.before();
    }
    guard.unlock();
    krb5_error_code code = real(context, from, to);
    guard.lock();
    if (finish) {
        armed.after();
        armed.armed = false;
        armed.pendingAfter = false;
        armed.done = true;
    }
    return code;
}
