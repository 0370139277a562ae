/*
 * Logs in to a PostgreSQL server over one blocking Winsock socket and runs a simple query on it.
 * PgConnect must come first, then the startup packet, the authentication messages exchanged by the
 * caller, PgWaitForReady and the query. Outgoing messages are built in memory and pass through
 * SendAll; incoming ones are read whole by PgReadMessage through ReceiveAll. Functions that can
 * fail return false with the reason in *error. Apart from the cleanup inside PgConnect, closing
 * after a failure is left to the caller.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "pgwire.h"

#include <stdio.h>
#include <string.h>

namespace {

// The major version sits in the high 16 bits and the minor in the low 16: 3 * 65536 + 0 = 196608.
const int32_t PROTOCOL_3_0 = 196608;
// Limits each single send or recv call, not a whole message, which may take several calls.
const DWORD TIMEOUT_MS = 15000;
/* A server message larger than this is taken for a broken stream. */
const uint32_t MAX_BODY = 1 << 20;
/* Messages read while waiting for one kind; bounds every loop on a misbehaving server. */
const int MAX_MESSAGES = 256;

// Call this straight after the failing Winsock call: a later one, such as the closesocket in
// PgClose, may replace the error code.
std::string SocketError(const char *step)
{
    char text[96];
    snprintf(text, sizeof text, "%s failed, WSA error %d", step, WSAGetLastError());
    return text;
}

// Appends in network byte order, most significant byte first: 196608 becomes 00 03 00 00.
void PutInt32(std::vector<unsigned char> *out, uint32_t value)
{
    out->push_back((unsigned char)(value >> 24));
    out->push_back((unsigned char)(value >> 16));
    out->push_back((unsigned char)(value >> 8));
    out->push_back((unsigned char)value);
}

void PutString(std::vector<unsigned char> *out, const std::string &text)
{
    out->insert(out->end(), text.begin(), text.end());
    out->push_back(0);
}

bool SendAll(PgConnection *connection, const std::vector<unsigned char> &bytes, std::string *error)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may accept only part of the bytes, so each pass continues from what is already
        // done.
        int n = send((SOCKET)connection->socket, (const char *)bytes.data() + done,
                     (int)(bytes.size() - done), 0);
        if (n <= 0) {
            *error = SocketError("send");
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

bool ReceiveAll(PgConnection *connection, unsigned char *bytes, size_t size, std::string *error)
{
    size_t done = 0;
    while (done < size) {
        // TCP keeps no message boundaries, so one recv may return less than asked for; the loop
        // collects exactly size bytes.
        int n = recv((SOCKET)connection->socket, (char *)bytes + done, (int)(size - done), 0);
        // Zero means the peer closed in an orderly way, which sets no WSA error; a timeout arrives
        // below as a negative result.
        if (n == 0) {
            *error = "the server closed the connection";
            return false;
        }
        if (n < 0) {
            *error = SocketError("recv");
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

/* The NUL-terminated text at *offset of a body; moves *offset past it. */
std::string TakeString(const std::vector<unsigned char> &body, size_t *offset)
{
    // If the text has no terminator, it ends with the body and *offset lands one past the body's
    // size, so callers must compare with < and not with ==.
    std::string text;
    while (*offset < body.size() && body[*offset] != 0) {
        text.push_back((char)body[(*offset)++]);
    }
    (*offset)++;
    return text;
}

} // namespace

bool PgConnect(const char *host, int port, PgConnection *connection, std::string *error)
{
    // Both fields get their closed state before anything can fail, so PgClose works on every later
    // error path and after a failed WSAStartup.
    connection->socket = (uintptr_t)INVALID_SOCKET;
    connection->started = false;
    WSADATA data;
    int status = WSAStartup(MAKEWORD(2, 2), &data);
    if (status != 0) {
        *error = "WSAStartup failed, error " + std::to_string(status);
        return false;
    }
    connection->started = true;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = SocketError("socket");
        PgClose(connection);
        return false;
    }
    connection->socket = (uintptr_t)s;
    DWORD timeout = TIMEOUT_MS;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&timeout, sizeof timeout);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    address.sin_addr.s_addr = inet_addr(host);
    if (address.sin_addr.s_addr == INADDR_NONE) {
        *error = std::string("not an IPv4 address: ") + host;
        PgClose(connection);
        return false;
    }
    if (connect(s, (const sockaddr *)&address, sizeof address) != 0) {
        *error = SocketError("connect");
        PgClose(connection);
        return false;
    }
    return true;
}

// Releases in reverse order of PgConnect, the socket before Winsock itself. Resetting both fields
// makes a second call do nothing, but the fields must have been set by PgConnect once.
void PgClose(PgConnection *connection)
{
    if ((SOCKET)connection->socket != INVALID_SOCKET) {
        closesocket((SOCKET)connection->socket);
        connection->socket = (uintptr_t)INVALID_SOCKET;
    }
    if (connection->started) {
        WSACleanup();
        connection->started = false;
    }
}

// The startup packet is the one message without a type byte. Its length counts its own four bytes:
// user "bob" and database "postgres" give a body of 4 + 5 + 4 + 9 + 9 + 1 = 32 bytes and a length
// of 36.
bool PgSendStartup(PgConnection *connection, const std::string &user, const std::string &database,
                   std::string *error)
{
    std::vector<unsigned char> body;
    PutInt32(&body, (uint32_t)PROTOCOL_3_0);
    PutString(&body, "user");
    PutString(&body, user);
    PutString(&body, "database");
    PutString(&body, database);
    // An empty name ends the list of name and value pairs.
    body.push_back(0);
    std::vector<unsigned char> message;
    PutInt32(&message, (uint32_t)(body.size() + 4));
    message.insert(message.end(), body.begin(), body.end());
    return SendAll(connection, message, error);
}

bool PgSendMessage(PgConnection *connection, char type, const std::vector<unsigned char> &body,
                   std::string *error)
{
    std::vector<unsigned char> message;
    message.push_back((unsigned char)type);
    // The length counts itself but not the type byte, so an empty body is sent with length 4.
    PutInt32(&message, (uint32_t)(body.size() + 4));
    message.insert(message.end(), body.begin(), body.end());
    return SendAll(connection, message, error);
}

bool PgReadMessage(PgConnection *connection, PgMessage *message, std::string *error)
{
    unsigned char header[5];
    if (!ReceiveAll(connection, header, sizeof header, error)) {
        return false;
    }
    uint32_t length = (uint32_t)header[1] << 24 | (uint32_t)header[2] << 16 |
                      (uint32_t)header[3] << 8 | header[4];
    // The test for less than 4 must come first, because the unsigned subtraction would otherwise
    // wrap around.
    if (length < 4 || length - 4 > MAX_BODY) {
        char text[96];
        snprintf(text, sizeof text, "message '%c' with length %lu", (char)header[0],
                 (unsigned long)length);
        *error = text;
        return false;
    }
    message->type = (char)header[0];
    message->body.assign(length - 4, 0);
    // A message of length 4 has no body and needs no second read. If that read fails, *message
    // already holds the new type and a body that is not fully filled.
    return message->body.empty() ||
           ReceiveAll(connection, message->body.data(), message->body.size(), error);
}

int32_t PgReadInt32(const std::vector<unsigned char> &body, size_t offset)
{
    // A body that is too short gives the same 0 as a stored zero, so a caller that must tell them
    // apart checks the size itself.
    if (offset + 4 > body.size()) {
        return 0;
    }
    return (int32_t)((uint32_t)body[offset] << 24 | (uint32_t)body[offset + 1] << 16 |
                     (uint32_t)body[offset + 2] << 8 | body[offset + 3]);
}

std::string PgErrorText(const std::vector<unsigned char> &body)
{
    std::string code, text;
    size_t offset = 0;
    // Each field is a type byte followed by NUL-terminated text, and a zero type byte ends the
    // list. Fields C "28P01" and M "denied" give "28P01: denied"; other fields are skipped.
    while (offset < body.size() && body[offset] != 0) {
        char field = (char)body[offset++];
        std::string value = TakeString(body, &offset);
        if (field == 'C') {
            code = value;
        } else if (field == 'M') {
            text = value;
        }
    }
    return code + ": " + text;
}

bool PgWaitForReady(PgConnection *connection, std::string *error)
{
    PgMessage message;
    for (int i = 0; i < MAX_MESSAGES; i++) {
        if (!PgReadMessage(connection, &message, error)) {
            return false;
        }
        switch (message.type) {
        case 'Z':
            return true;
        case 'E':
            *error = "server error " + PgErrorText(message.body);
            return false;
        case 'S': /* ParameterStatus */
        case 'K': /* BackendKeyData */
        case 'N': /* NoticeResponse */
            break;
        default:
            *error = std::string("unexpected message '") + message.type + "' before ReadyForQuery";
            return false;
        }
    }
    *error = "no ReadyForQuery";
    return false;
}

// *value is written when the row arrives, before the answer is complete, so it counts only if the
// result is true.
bool PgQuerySingleValue(PgConnection *connection, const std::string &sql, std::string *value,
                        std::string *error)
{
    std::vector<unsigned char> body;
    PutString(&body, sql);
    if (!PgSendMessage(connection, 'Q', body, error)) {
        return false;
    }
    PgMessage message;
    int rows = 0;
    for (int i = 0; i < MAX_MESSAGES; i++) {
        if (!PgReadMessage(connection, &message, error)) {
            return false;
        }
        switch (message.type) {
        case 'T': /* RowDescription */
        case 'C': /* CommandComplete */
        case 'N':
        case 'S':
            break;
        case 'D': { /* DataRow: Int16 columns, then Int32 length and the bytes of each */
            rows++;
            size_t size = message.body.size();
            // Two bytes of column count and four of length make 6 the smallest valid size. The
            // text "bob" arrives as 00 01 00 00 00 03 and three letters: size 9, and 9 - 6 matches
            // the length 3.
            if (size < 6 || message.body[0] != 0 || message.body[1] != 1) {
                *error = "the row has not exactly one column";
                return false;
            }
            int32_t length = PgReadInt32(message.body, 2);
            // A null value has length -1, so the sign is tested before the cast to size_t.
            if (length < 0 || (size_t)length != size - 6) {
                *error = "the value is null or its length is wrong";
                return false;
            }
            value->assign(message.body.begin() + 6, message.body.end());
            break;
        }
        case 'E':
            *error = "server error " + PgErrorText(message.body);
            return false;
        case 'Z':
            // Rows are counted only here, once the server has finished its answer, so that both no
            // row and a second row are caught.
            if (rows != 1) {
                *error = "the query gave " + std::to_string(rows) + " rows";
                return false;
            }
            return true;
        default:
            *error = std::string("unexpected message '") + message.type + "' after the query";
            return false;
        }
    }
    *error = "no ReadyForQuery after the query";
    return false;
}
