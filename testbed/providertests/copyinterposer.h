/*
 * Writes into a ticket cache at a chosen point of the provider's next copy of it to memory, as
 * another process writing at that moment would: the provider's own krb5_cc_new_unique and
 * krb5_cc_copy_creds calls are interposed by the test program (which links the provider's
 * objects), and pass through to MIT at every other time.
 */
#ifndef TQ_PROVIDERTESTS_COPYINTERPOSER_H
#define TQ_PROVIDERTESTS_COPYINTERPOSER_H

#include <functional>

enum class CopyWrite {
    AroundTheWholeCopy, /* before the copy reads the principal, and after it copied the tickets */
    AroundTheTickets,   /* around the copy of the tickets only */
};

/* The next copy runs before() and after() at the points named; once, then disarmed. */
void ArmCopyWrite(CopyWrite when, std::function<void()> before, std::function<void()> after);

/* Whether the armed writes have run (the copy took place). */
bool CopyWriteDone();

#endif
