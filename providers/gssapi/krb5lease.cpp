/*
 * krb5 contexts, one per thread at a time, from a pool of idle ones.
 */
#include "krb5lease.h"
#include "variable.h"

#include <mutex>
#include <new>
#include <vector>

struct PooledContext {
    krb5_context context = nullptr;
    Variable config;
    unsigned long generation = 0; /* of the configuration files' state it was made under */
};

namespace {

const size_t maximumIdleContexts = 16;

/* Never destroyed: contexts idle at exit are not freed behind krb5's own teardown. */
struct ContextPool {
    std::mutex lock;
    std::vector<PooledContext *> idle;
    std::string configuration; /* the files' state told last */
    unsigned long generation = 0; /* one more at each change of it */
};

ContextPool &ThePool()
{
    static ContextPool *pool = new ContextPool;
    return *pool;
}

void FreePooledContext(PooledContext *pooled)
{
    if (pooled->context != nullptr) {
        krb5_free_context(pooled->context);
    }
    delete pooled;
}

/* An idle context made for this configuration, or a new one; throws bad_alloc. */
PooledContext *TakeContext(const Variable &config)
{
    PooledContext *held = nullptr;
    ContextPool &pool = ThePool();
    unsigned long generation = 0;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        generation = pool.generation;
        if (!pool.idle.empty()) {
            held = pool.idle.back();
            pool.idle.pop_back();
        }
    }
    if (held != nullptr && (!(held->config == config) || held->generation != generation)) {
        FreePooledContext(held);
        held = nullptr;
    }
    if (held == nullptr) {
        held = new PooledContext;
        held->generation = generation;
        try {
            held->config = config;
        } catch (const std::bad_alloc &) {
            delete held;
            throw;
        }
        if (krb5_init_context(&held->context) != 0) {
            held->context = nullptr;
        }
    }
    return held;
}

} // namespace

Krb5Lease::Krb5Lease()
{
    try {
        held_ = TakeContext(Variable("KRB5_CONFIG"));
    } catch (const std::bad_alloc &) {
        held_ = nullptr;
    }
}

Krb5Lease::~Krb5Lease()
{
    if (held_ == nullptr) {
        return;
    }
    bool pooled = false;
    if (held_->context != nullptr) {
        /* What this holder left behind is not the next one's message. */
        krb5_clear_error_message(held_->context);
        ContextPool &pool = ThePool();
        std::lock_guard<std::mutex> guard(pool.lock);
        if (held_->generation == pool.generation && pool.idle.size() < maximumIdleContexts) {
            try {
                pool.idle.push_back(held_);
                pooled = true;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    if (!pooled) {
        FreePooledContext(held_);
    }
}

void NoteKrb5Configuration(const std::string &state)
{
    std::vector<PooledContext *> stale;
    {
        ContextPool &pool = ThePool();
        std::lock_guard<std::mutex> guard(pool.lock);
        if (pool.configuration == state) {
            return;
        }
        try {
            pool.configuration = state;
        } catch (const std::bad_alloc &) {
            pool.configuration.clear(); /* told again next time */
        }
        ++pool.generation;
        stale.swap(pool.idle);
    }
    /* Freed outside the lock: krb5_free_context takes MIT's own. */
    for (PooledContext *pooled : stale) {
        FreePooledContext(pooled);
    }
}

krb5_context Krb5Lease::context() const
{
    return held_ != nullptr ? held_->context : nullptr;
}
