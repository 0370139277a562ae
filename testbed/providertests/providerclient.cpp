/*
 * Plays the client side of a logon through the provider's SSPI calls and passes its tokens to a
 * GSS acceptor, so that tests can compare both ends. AcquireClient has to come first, because it
 * resets the ProviderClient that StepClient and ReleaseClient work on. StepClient makes one
 * InitializeSecurityContextW call and leaves the outgoing token in the client. RunHandshake
 * repeats that against an acceptor until one side fails or both finish, and
 * RunWrongNtlmPasswordLogon does the same with a password the acceptor must refuse.
 */
#include "providerclient.h"
#include "realmfixture.h"

#include <string.h>

#include <fstream>

// A handle counts as set as soon as either half is nonzero, which matches the zeroing done before
// a handle is acquired and after it is released.
bool IsHandleSet(const SecHandle &handle)
{
    return handle.dwLower != 0 || handle.dwUpper != 0;
}

SECURITY_STATUS AcquireClient(ProviderClient *client, const std::u16string &package,
                              const std::u16string &target)
{
    // Zeroed before anything can fail, so ReleaseClient skips whatever was never obtained.
    memset(&client->credential, 0, sizeof client->credential);
    memset(&client->context, 0, sizeof client->context);
    client->package = package;
    client->target = target;
    client->attributes = 0;
    client->token.clear();
    client->expiry.QuadPart = 0;
    // A writable array, because the principal parameter is not const. The empty name selects the
    // current logon.
    static SEC_WCHAR currentLogon[] = u"";
    return AcquireCredentialsHandleW(currentLogon, (SEC_WCHAR *)client->package.c_str(),
                                     SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
                                     &client->credential, &client->expiry);
}

// A null input marks the first step, which passes neither a context handle nor an input
// descriptor. An empty but non-null token still counts as a later step and continues the existing
// context.
SECURITY_STATUS StepClient(ProviderClient *client, const Token *input, ULONG requirements,
                           ULONG bufferSize)
{
    // SecBuffer wants a writable pointer, so the call gets a copy and the caller's token cannot be
    // changed.
    Token inputCopy = input != nullptr ? *input : Token();
    SecBuffer inputBuffer = {(ULONG)inputCopy.size(), SECBUFFER_TOKEN, inputCopy.data()};
    SecBufferDesc inputDescriptor = {SECBUFFER_VERSION, 1, &inputBuffer};
    Token area(bufferSize);
    SecBuffer outputBuffer = {bufferSize, SECBUFFER_TOKEN, area.data()};
    SecBufferDesc outputDescriptor = {SECBUFFER_VERSION, 1, &outputBuffer};
    TimeStamp expiry;
    SECURITY_STATUS status = InitializeSecurityContextW(
        &client->credential, input != nullptr ? &client->context : nullptr,
        (SEC_WCHAR *)client->target.c_str(), requirements, 0, SECURITY_NATIVE_DREP,
        input != nullptr ? &inputDescriptor : nullptr, 0, &client->context, &outputDescriptor,
        &client->attributes, &expiry);
    // Cleared before the status is looked at, so a failed step never leaves the previous token to
    // be sent again.
    client->token.clear();
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
        // Read back through the descriptor, not from area: with ISC_REQ_ALLOCATE_MEMORY the
        // library supplies its own buffer, and cbBuffer now holds the length actually written.
        unsigned char *bytes = (unsigned char *)outputBuffer.pvBuffer;
        client->token.assign(bytes, bytes + outputBuffer.cbBuffer);
        // Only a buffer the library allocated goes back to it; area belongs to the vector.
        if ((requirements & ISC_REQ_ALLOCATE_MEMORY) != 0 && outputBuffer.pvBuffer != nullptr) {
            FreeContextBuffer(outputBuffer.pvBuffer);
        }
    }
    return status;
}

void ReleaseClient(ProviderClient *client)
{
    // The context goes before the credential it was made from. Zeroing each handle makes a second
    // call harmless.
    if (IsHandleSet(client->context)) {
        DeleteSecurityContext(&client->context);
        memset(&client->context, 0, sizeof client->context);
    }
    if (IsHandleSet(client->credential)) {
        FreeCredentialsHandle(&client->credential);
        memset(&client->credential, 0, sizeof client->credential);
    }
}

HandshakeResult RunHandshake(const std::u16string &package, const std::u16string &target,
                             ULONG requirements, AcceptorMech mech)
{
    HandshakeResult result;
    result.clientSteps = 0;
    // Both results start as failures, so a handshake that stops early cannot look like a success.
    result.clientStatus = SEC_E_INTERNAL_ERROR;
    result.acceptorMajor = GSS_S_FAILURE;
    result.attributes = 0;
    ProviderClient client;
    result.acquireStatus = AcquireClient(&client, package, target);
    // StartAcceptor stands on the left so that it runs even when the credential was refused;
    // EndAcceptor then always has a started acceptor or a failed start to deal with.
    if (!StartAcceptor(&result.acceptor, mech) || result.acquireStatus != SEC_E_OK) {
        EndAcceptor(&result.acceptor);
        return result;
    }
    Token reply;
    bool first = true;
    // The limit keeps two sides that never agree from looping forever.
    for (int round = 0; round < 8; ++round) {
        result.clientStatus = StepClient(&client, first ? nullptr : &reply, requirements);
        first = false;
        ++result.clientSteps;
        result.attributes = client.attributes;
        if (result.clientStatus != SEC_E_OK && result.clientStatus != SEC_I_CONTINUE_NEEDED) {
            break;
        }
        result.tokenSizes.push_back(client.token.size());
        if (result.tokenSizes.size() == 1) {
            result.firstTokenMech = TokenMech(client.token);
        }
        // Nothing is left to send, so acceptorMajor keeps its value from the round before. If the
        // acceptor completes on the first token and its reply finishes the client, the second step
        // returns SEC_E_OK with an empty token: clientSteps is 2 and the last entry of tokenSizes
        // is 0.
        if (client.token.empty()) {
            break;
        }
        result.acceptorMajor = AcceptToken(&result.acceptor, client.token, &reply);
        if (GSS_ERROR(result.acceptorMajor) || (result.acceptorMajor == GSS_S_COMPLETE &&
                                                 result.clientStatus == SEC_E_OK)) {
            break;
        }
        if (result.clientStatus == SEC_E_OK) {
            break; /* the client is done and the acceptor wants more: a fault */
        }
    }
    ReleaseClient(&client);
    EndAcceptor(&result.acceptor);
    return result;
}

std::string NtlmPassword()
{
    std::ifstream users(TheRealm().directory + "/ntlm.users");
    std::string line;
    std::getline(users, line);
    // Takes what follows the last colon of the first line, so D:u:p gives p. Without a colon,
    // rfind returns npos, adding 1 wraps to 0 and the whole line is returned.
    return line.substr(line.rfind(':') + 1);
}

std::string WrongNtlmPassword()
{
    // The prefix makes the result longer than the real password, so the two can never be equal.
    return "not-" + NtlmPassword();
}

RefusedLogon RunWrongNtlmPasswordLogon()
{
    RefusedLogon result = {SEC_E_INTERNAL_ERROR, false, false, {}};
    std::ifstream users(TheRealm().directory + "/ntlm.users");
    std::string line;
    std::getline(users, line);
    std::string path = TheRealm().directory + "/wrong-ntlm.users";
    // Keeps everything up to the last colon, so only the password differs from the real entry. The
    // stream closes with the statement, before the file is used.
    std::ofstream(path) << line.substr(0, line.rfind(':') + 1) << WrongNtlmPassword() << "\n";

    // Points Kerberos at a missing cache for the whole logon, so that Negotiate has no ticket to
    // use and NTLM is left.
    ScopedEnvironment cache("KRB5CCNAME", MissingFile("ccache").c_str());
    ProviderClient client;
    {
        // The inner block limits the wrong user file to the acquisition. The acceptor starts after
        // it and must check against the real password, or both sides would agree.
        ScopedEnvironment wrongUsers("NTLM_USER_FILE", path.c_str());
        result.status = AcquireClient(&client, u"Negotiate", u"postgres/localhost");
    }
    GssAcceptor acceptor;
    if (result.status == SEC_E_OK && StartAcceptor(&acceptor, AcceptAny)) {
        result.status = StepClient(&client, nullptr, moduleRequirements);
        Token reply;
        for (int round = 0; round < 4 && result.status == SEC_I_CONTINUE_NEEDED; ++round) {
            result.tokens.push_back(client.token);
            OM_uint32 accepted = AcceptToken(&acceptor, client.token, &reply);
            result.acceptorRefused = GSS_ERROR(accepted);
            result.rejectSent = result.acceptorRefused && !reply.empty();
            // Without a reply there is nothing to feed the client, so status stays at
            // SEC_I_CONTINUE_NEEDED from the last step.
            if (result.acceptorRefused && reply.empty()) {
                break;
            }
            // Runs after a refusal as well, once: this step gives the client the reject token, and
            // its status is the one the test wants to see.
            result.status = StepClient(&client, &reply, moduleRequirements);
            if (result.acceptorRefused) {
                break;
            }
        }
        EndAcceptor(&acceptor);
    }
    ReleaseClient(&client);
    return result;
}
