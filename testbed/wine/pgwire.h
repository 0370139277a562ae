/*
 * Just enough of the PostgreSQL frontend/backend protocol 3.0 over Winsock for the test host to
 * log in with GSSAPI tokens and ask one question: one blocking connection to a loopback server,
 * no TLS. Every read is bounded in time and size.
 */
#ifndef TESTBED_WINE_PGWIRE_H
#define TESTBED_WINE_PGWIRE_H

#include <stdint.h>

#include <string>
#include <vector>

struct PgConnection {
    uintptr_t socket; /* a Winsock SOCKET; INVALID_SOCKET when closed */
    bool started;     /* WSAStartup was called */
};

struct PgMessage {
    char type;
    std::vector<unsigned char> body; /* without the type byte and the length */
};

/* Connects to host:port (a dotted IPv4 address); false with the reason in *error. */
bool PgConnect(const char *host, int port, PgConnection *connection, std::string *error);
void PgClose(PgConnection *connection);

bool PgSendStartup(PgConnection *connection, const std::string &user, const std::string &database,
                   std::string *error);
bool PgSendMessage(PgConnection *connection, char type, const std::vector<unsigned char> &body,
                   std::string *error);
bool PgReadMessage(PgConnection *connection, PgMessage *message, std::string *error);

/* The Int32 at offset of a body; 0 beyond its end. */
int32_t PgReadInt32(const std::vector<unsigned char> &body, size_t offset);
/* "SQLSTATE: message" of an ErrorResponse body. */
std::string PgErrorText(const std::vector<unsigned char> &body);

/* Reads until ReadyForQuery; false on an ErrorResponse or anything unexpected. */
bool PgWaitForReady(PgConnection *connection, std::string *error);
/* Runs a simple query whose answer is one row of one column and returns that text. */
bool PgQuerySingleValue(PgConnection *connection, const std::string &sql, std::string *value,
                        std::string *error);

#endif
