/*
 * The krb5 configuration files' state (krb5config.cpp): what kept credentials and kept target
 * names were made under, and what the pool of krb5 contexts is told.
 */
#ifndef TQ_PROVIDER_GSSAPI_KRB5CONFIG_H
#define TQ_PROVIDER_GSSAPI_KRB5CONFIG_H

#include "ccachestate.h"
#include "variable.h"

#include <stddef.h>

#include <string>
#include <vector>

/* The krb5 configuration as MIT reads it: the files of KRB5_CONFIG's colon-separated list (or
 * /etc/krb5.conf), and every file and folder their include and includedir lines name, followed
 * as MIT follows them (nested, a folder's files whose names MIT accepts), each with its stat.
 * A file's lines are read again only when its stat changed or it was not settled when they were
 * read; a thread keeps what it read. Beyond maximumConfigFiles files or maximumIncludeDepth
 * levels the state is not complete, and what depends on it is not kept. */
const size_t maximumConfigFiles = 64;
const int maximumIncludeDepth = 8;

struct ConfigFilesState {
    Variable variable; /* KRB5_CONFIG */
    std::string paths; /* the list the files come from */
    std::vector<std::string> names; /* every file and folder, in the order MIT reads them */
    std::vector<FileState> files;   /* their stats */
    bool complete = true;

    bool operator==(const ConfigFilesState &other) const
    {
        return variable == other.variable && paths == other.paths && names == other.names &&
               files == other.files && complete == other.complete;
    }
};

ConfigFilesState ReadConfigFilesState();

#endif
