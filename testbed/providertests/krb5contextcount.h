/*
 * How many krb5 contexts the program has made so far (krb5contextcount.cpp).
 */
#ifndef TQ_PROVIDERTESTS_KRB5CONTEXTCOUNT_H
#define TQ_PROVIDERTESTS_KRB5CONTEXTCOUNT_H

#include <krb5/krb5.h>

unsigned long Krb5ContextsMade();

#endif
