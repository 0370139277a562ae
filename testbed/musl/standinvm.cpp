/*
 * A stand-in for a Java VM on a system where none can be had (musl, Alpine): it loads the
 * module by its path with dlopen, as System.load does, resolves the native methods by their JNI
 * names, and calls them with the fake VM of the host tests (testbed/fakes/fakejni.*) as JNIEnv,
 * as com.tarqo.authtest.PgGssLogin does: one PostgreSQL login (protocol 3.0, AuthenticationGSS)
 * with the module's tokens, then "SELECT current_user".
 *
 *   standinvm MODULE HOST PORT USER DATABASE SPN PACKAGE    (PACKAGE: Kerberos, Negotiate, NTLM)
 *   standinvm MODULE                                        only loads the module
 *
 * Prints "loaded MODULE" once the module and its six native methods are there, then
 * "package=P steps=N sent=[...] received=[...] current_user=NAME"; exits 0 on success, 2 when
 * the module does not load (dlerror's text on stderr), 1 on any other failure (the pending
 * exception, the server's error, or a misuse of the JNI interface the fake VM recorded).
 */
#include "fakejni.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

// The # operator quotes the method name and the compiler joins the two literals, so
// JNI_NAME(nativeCreate) is "Java_com_tarqo_util_UtilType2SecurityContext_nativeCreate", the
// symbol JNI prescribes for that method.
#define JNI_NAME(method) "Java_com_tarqo_util_UtilType2SecurityContext_" #method

// These types must match the module's exported functions exactly: dlsym returns a bare address, so
// neither compiler nor loader notices a wrong parameter list. The jlong is the handle that
// nativeCreate returns and the later calls take.
typedef jlong(JNICALL *CreateMethod)(JNIEnv *, jclass);
typedef void(JNICALL *InitializeMethod)(JNIEnv *, jclass, jlong, jstring);
typedef void(JNICALL *Initialize2Method)(JNIEnv *, jclass, jlong, jstring, jint);
typedef jbyteArray(JNICALL *TokenMethod)(JNIEnv *, jclass, jlong, jbyteArray);
typedef void(JNICALL *CleanupMethod)(JNIEnv *, jclass, jlong);

// LoadModule fills these members through void ** slots, so each has to stay a plain function
// pointer. They hold as long as the module is mapped, here until the process exits.
struct NativeMethods {
    CreateMethod create;
    InitializeMethod initialize;
    Initialize2Method initialize2;
    TokenMethod getSecurityToken;
    CleanupMethod cleanup;
};

// One message from the server: its type byte, and the body without the length field, which
// ReadMessage has already taken off.
struct Message {
    char type = 0;
    std::vector<unsigned char> body;
};

// Ends the process with status 1. Callers rely on it not returning and go on without an error path
// of their own; the socket and the fake VM are left to the exit.
[[noreturn]] static void Fatal(const std::string &text)
{
    fprintf(stderr, "standinvm: %s\n", text.c_str());
    exit(1);
}

/* ---- the PostgreSQL wire protocol ------------------------------------------------------- */

static void WriteAll(int socket, const std::vector<unsigned char> &bytes)
{
    size_t done = 0;
    // A socket may take fewer bytes than offered, so each round goes on from the first byte not
    // yet written.
    while (done < bytes.size()) {
        ssize_t written = write(socket, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            Fatal("write to the server failed");
        }
        done += (size_t)written;
    }
}

// Fills exactly the given length, however the stream is cut into pieces. End of stream (0) and an
// error (-1), which includes the receive timeout set in Connect, both end the program here.
static void ReadAll(int socket, unsigned char *into, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t got = read(socket, into + done, length - done);
        if (got <= 0) {
            Fatal("the server closed the connection");
        }
        done += (size_t)got;
    }
}

// Appends the value in network order, highest byte first: 196608 (0x00030000) becomes 00 03 00 00.
static void PutInt(std::vector<unsigned char> &out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back((unsigned char)(value >> shift));
    }
}

// Reverses PutInt; the caller must have four bytes ready. The casts come before the shifts because
// a byte of 0x80 or more, promoted to int, would not fit when shifted by 24.
static uint32_t GetInt(const unsigned char *bytes)
{
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | bytes[3];
}

// The length field counts itself but not the type byte. "SELECT current_user" with its final zero
// is a body of 20 bytes, so the length is 24 and 25 bytes go out. The startup message has no type
// byte and is therefore built by hand in main.
static void SendMessage(int socket, char type, const std::vector<unsigned char> &body)
{
    std::vector<unsigned char> out;
    out.push_back((unsigned char)type);
    PutInt(out, (uint32_t)(body.size() + 4));
    out.insert(out.end(), body.begin(), body.end());
    WriteAll(socket, out);
}

static Message ReadMessage(int socket)
{
    unsigned char header[5];
    ReadAll(socket, header, sizeof header);
    uint32_t length = GetInt(header + 1);
    // The length includes its own four bytes. A smaller value would wrap around in length - 4
    // below, and the upper bound of 16 MiB limits what a broken stream can make the program
    // allocate. Exactly 4 means an empty body.
    if (length < 4 || length > (1u << 24)) {
        Fatal("a message of length " + std::to_string(length));
    }
    Message message;
    message.type = (char)header[0];
    message.body.resize(length - 4);
    if (!message.body.empty()) {
        ReadAll(socket, message.body.data(), message.body.size());
    }
    return message;
}

/* The 'M' (message) field of an ErrorResponse. */
static std::string ErrorText(const Message &message)
{
    size_t at = 0;
    // The body is a row of fields, each a code byte and a zero-terminated string, and a zero in
    // place of a code byte ends the row. "SERROR", 0, "Mbad", 0, 0 therefore skips the S field and
    // returns "bad".
    while (at < message.body.size() && message.body[at] != 0) {
        char field = (char)message.body[at++];
        std::string value;
        while (at < message.body.size() && message.body[at] != 0) {
            value.push_back((char)message.body[at++]);
        }
        // Steps over the zero that ended the value. If the body stopped without one, the index is
        // now past the end, which the outer loop's size test covers.
        at++;
        if (field == 'M') {
            return value;
        }
    }
    return "(no message)";
}

// Takes a numeric IPv4 address only; no name is resolved. The caller owns the returned descriptor
// and closes it.
static int Connect(const char *host, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        Fatal("socket failed");
    }
    // Fifteen seconds for each read, so a server that falls silent ends the run through ReadAll
    // instead of hanging it.
    struct timeval timeout = {15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        Fatal(std::string("not an IPv4 address: ") + host);
    }
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        Fatal(std::string("cannot connect to ") + host + ":" + std::to_string(port));
    }
    return fd;
}

/* ---- the module through the fake VM ------------------------------------------------------ */

static std::u16string Units(const char *text)
{
    std::u16string units;
    for (const char *p = text; *p != 0; p++) {
        // The step through unsigned char prevents sign extension: byte 0xE9 becomes U+00E9, not
        // 0xFFE9 where char is signed. Each byte gives one unit, so UTF-8 sequences are not
        // decoded.
        units.push_back((char16_t)(unsigned char)*p);
    }
    return units;
}

/* What Java would see after a native call: a pending exception ends the login. */
static void ExpectNoException(FakeJvm *jvm, const char *method)
{
    if (jvm->exceptionPending) {
        Fatal(std::string(method) + " threw " + jvm->pendingClass + ": " + jvm->pendingMessage);
    }
}

// Formats the token sizes for the result line: none gives "[]", 1500 and 120 give "[1500, 120]".
static std::string Sizes(const std::vector<size_t> &sizes)
{
    std::string text = "[";
    for (size_t i = 0; i < sizes.size(); i++) {
        text += (i ? ", " : "") + std::to_string(sizes[i]);
    }
    return text + "]";
}

static void *LoadModule(const char *path, NativeMethods *methods)
{
    /* HotSpot's os::dll_load: dlopen(path, RTLD_LAZY). */
    void *module = dlopen(path, RTLD_LAZY);
    if (module == nullptr) {
        fprintf(stderr, "standinvm: dlopen(%s): %s\n", path, dlerror());
        exit(2);
    }
    // Pairs each symbol with the member that receives its address. The last entry has no slot:
    // nativeGetSecurityToken2 has to be exported, but this program does not call it.
    struct {
        const char *name;
        void **slot;
    } wanted[] = {
        {JNI_NAME(nativeCreate), (void **)&methods->create},
        {JNI_NAME(nativeInitialize), (void **)&methods->initialize},
        {JNI_NAME(nativeInitialize2), (void **)&methods->initialize2},
        {JNI_NAME(nativeGetSecurityToken), (void **)&methods->getSecurityToken},
        {JNI_NAME(nativeCleanup), (void **)&methods->cleanup},
        {JNI_NAME(nativeGetSecurityToken2), nullptr},
    };
    for (auto &method : wanted) {
        void *address = dlsym(module, method.name);
        if (address == nullptr) {
            fprintf(stderr, "standinvm: %s: no %s\n", path, method.name);
            exit(2);
        }
        if (method.slot != nullptr) {
            *method.slot = address;
        }
    }
    printf("loaded %s\n", path);
    // Without the flush, a crash inside a native method would lose this line whenever stdout is a
    // pipe or a file.
    fflush(stdout);
    return module;
}

int main(int argc, char **argv)
{
    // The program name counts too: 2 is the module alone, 8 the module with the six login
    // arguments.
    if (argc != 2 && argc != 8) {
        fprintf(stderr, "usage: standinvm MODULE [HOST PORT USER DATABASE SPN PACKAGE]\n");
        return 2;
    }
    NativeMethods methods;
    LoadModule(argv[1], &methods);
    if (argc == 2) {
        return 0;
    }
    const char *host = argv[2], *user = argv[4], *database = argv[5], *spn = argv[6], *package = argv[7];
    // The package name, in any letter case, picks both the number and the entry point: 1 goes
    // through nativeInitialize, which takes no number, while 2 and 3 are passed to
    // nativeInitialize2.
    int selector = 0;
    if (strcasecmp(package, "Kerberos") == 0) {
        selector = 3;
    } else if (strcasecmp(package, "NTLM") == 0) {
        selector = 2;
    } else if (strcasecmp(package, "Negotiate") == 0) {
        selector = 1;
    } else {
        Fatal(std::string("unknown package ") + package);
    }

    FakeJvm *jvm = FakeJvmCreate();
    JNIEnv *env = &jvm->env;
    jclass receiver = nullptr;
    // Every later native call gets this handle, up to nativeCleanup, which must be the last to use
    // it.
    jlong handle = methods.create(env, receiver);
    ExpectNoException(jvm, "nativeCreate");
    int fd = Connect(host, atoi(argv[3]));
    jstring name = FakeJvmNewString(jvm, Units(spn));
    if (selector == 1) {
        methods.initialize(env, receiver, handle, name);
    } else {
        methods.initialize2(env, receiver, handle, name, selector);
    }
    ExpectNoException(jvm, "nativeInitialize");

    std::vector<unsigned char> startup;
    PutInt(startup, 0); /* the length, filled in below */
    // The protocol version holds the major number in the upper 16 bits and the minor in the lower:
    // 3 * 65536 + 0.
    PutInt(startup, 196608);
    // Names and values alternate, and the + 1 copies each string's final zero, which is the only
    // separator between them.
    for (const char *field : {"user", user, "database", database}) {
        startup.insert(startup.end(), field, field + strlen(field) + 1);
    }
    // An empty name ends the parameter list.
    startup.push_back(0);
    // The length counts its own four bytes. For user "bob" and database "db" it is 4 + 4 + 5 + 4 +
    // 9 + 3 + 1 = 30, written over the placeholder as 00 00 00 1E.
    uint32_t length = (uint32_t)startup.size();
    for (int i = 0; i < 4; i++) {
        startup[i] = (unsigned char)(length >> (24 - 8 * i));
    }
    WriteAll(fd, startup);

    int steps = 0;
    std::vector<size_t> sent, received;
    // Each round reads one server message and answers it with at most one token. Code 7 starts the
    // exchange, code 8 brings the server's next token, and code 0 reports success, which ends the
    // loop through its condition.
    for (bool done = false; !done;) {
        Message message = ReadMessage(fd);
        if (message.type == 'E') {
            Fatal("server: " + ErrorText(message));
        }
        // A notice may arrive between any two messages and does not change the state of the login.
        if (message.type == 'N') {
            continue;
        }
        // The size test also guards GetInt below, which reads four bytes.
        if (message.type != 'R' || message.body.size() < 4) {
            Fatal(std::string("unexpected message '") + message.type + "' during authentication");
        }
        uint32_t code = GetInt(message.body.data());
        // Stays null for code 7, which carries no token: the module's first step starts from
        // nothing. For code 8 the token is whatever follows the four code bytes.
        jbyteArray input = nullptr;
        if (code == 0) {
            done = true;
            continue;
        } else if (code == 8) {
            input = FakeJvmNewByteArray(jvm, std::vector<jbyte>(message.body.begin() + 4, message.body.end()));
            received.push_back(message.body.size() - 4);
        } else if (code != 7) {
            Fatal("the server asks for authentication method " + std::to_string(code) + ", not GSSAPI");
        }
        steps++;
        jbyteArray output = methods.getSecurityToken(env, receiver, handle, input);
        ExpectNoException(jvm, "nativeGetSecurityToken");
        // No output is an error only in the first step. After code 8 it means there is nothing
        // more to send, and the loop goes on to read the server's verdict.
        if (output == nullptr && code == 7) {
            Fatal("the first step produced no token");
        }
        if (output != nullptr) {
            std::vector<jbyte> token = FakeJvmBytes(output);
            sent.push_back(token.size());
            SendMessage(fd, 'p', std::vector<unsigned char>(token.begin(), token.end()));
        }
    }

    std::string currentUser;
    bool queried = false;
    // The server reports 'Z' whenever it is ready for a query. The first one, after the login,
    // triggers the query; the second says its result is complete. Other messages, such as
    // parameter settings, are passed over.
    for (;;) {
        Message message = ReadMessage(fd);
        if (message.type == 'E') {
            Fatal("server: " + ErrorText(message));
        }
        // A data row holds a two-byte column count, then a four-byte length and the value for each
        // column. With "bob" the body is 00 01, 00 00 00 03, b o b: the size is read at offset 2
        // and the text starts at 6. The size test makes that header readable.
        if (message.type == 'D' && message.body.size() >= 6 && currentUser.empty()) {
            uint32_t size = GetInt(message.body.data() + 2);
            // A length of 0xffffffff (-1) marks an SQL NULL, which has no bytes after it.
            if (size != 0xffffffffu && 6 + size <= message.body.size()) {
                currentUser.assign(message.body.begin() + 6, message.body.begin() + 6 + size);
            }
        }
        if (message.type == 'Z') {
            if (queried) {
                break;
            }
            const char *query = "SELECT current_user";
            SendMessage(fd, 'Q', std::vector<unsigned char>(query, query + strlen(query) + 1));
            queried = true;
        }
    }
    SendMessage(fd, 'X', {});
    close(fd);

    // Cleanup comes before FakeJvmCheckReleased, so that what the module still holds for this
    // handle can be given back first.
    methods.cleanup(env, receiver, handle);
    ExpectNoException(jvm, "nativeCleanup");
    FakeJvmCheckReleased(jvm);
    for (const std::string &violation : jvm->violations) {
        fprintf(stderr, "standinvm: JNI misuse: %s\n", violation.c_str());
    }
    // Taken now because the list belongs to the fake VM, which the next line destroys. The result
    // line is printed even after a misuse; only the exit status differs.
    bool clean = jvm->violations.empty();
    FakeJvmDestroy(jvm);
    printf("package=%s steps=%d sent=%s received=%s current_user=%s\n", package, steps,
           Sizes(sent).c_str(), Sizes(received).c_str(), currentUser.c_str());
    return clean ? 0 : 1;
}
