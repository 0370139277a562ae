/*
 * An environment variable the provider consults, read the way MIT reads its own (variable.cpp).
 */
#ifndef TQ_PROVIDER_GSSAPI_VARIABLE_H
#define TQ_PROVIDER_GSSAPI_VARIABLE_H

#include <string>

/* An environment variable's value, with unset told apart from empty. Read with secure_getenv,
 * as MIT reads KRB5CCNAME and KRB5_CONFIG: a set-user-id or file-capability process sees none. */
struct Variable {
    bool set = false;
    std::string value;

    explicit Variable(const char *name);
    Variable() = default;
    bool operator==(const Variable &other) const
    {
        return set == other.set && value == other.value;
    }
};

#endif
