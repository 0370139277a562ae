/*
 * Plays the server side of an NTLM exchange through the system's secur32, and reads or alters the
 * client's last message byte by byte. StartNtlmAcceptor must succeed before AcceptNtlmToken is
 * called, once per client token, on the same acceptor. The haveCredentials and haveContext flags
 * record what has been obtained, and StopNtlmAcceptor releases by them. The message helpers work
 * on plain bytes and need no acceptor.
 */
#include "ntlmacceptor.h"

#include <stdio.h>
#include <string.h>

bool StartNtlmAcceptor(NtlmAcceptor *acceptor, std::string *error)
{
    *acceptor = NtlmAcceptor();
    acceptor->library = LoadLibraryW(L"secur32.dll");
    INIT_SECURITY_INTERFACE_W initialize = nullptr;
    if (acceptor->library != nullptr) {
        initialize = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(reinterpret_cast<void (*)(void)>(
            GetProcAddress(acceptor->library, "InitSecurityInterfaceW")));
    }
    acceptor->functions = initialize != nullptr ? initialize() : nullptr;
    if (acceptor->functions == nullptr) {
        *error = "secur32 for the acceptor not available";
        // Stopping works on a half-started acceptor: the flags are still false here, so at most
        // the library is freed.
        StopNtlmAcceptor(acceptor);
        return false;
    }
    TimeStamp expiry;
    // The null principal and null authentication data select the current logon; the inbound use
    // allows these credentials to accept contexts.
    SECURITY_STATUS status = acceptor->functions->AcquireCredentialsHandleW(
        nullptr, const_cast<SEC_WCHAR *>(L"NTLM"), SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr,
        nullptr, &acceptor->credentials, &expiry);
    if (status != SEC_E_OK) {
        char text[80];
        snprintf(text, sizeof text, "acceptor credentials: 0x%lx", (unsigned long)status);
        *error = text;
        StopNtlmAcceptor(acceptor);
        return false;
    }
    acceptor->haveCredentials = true;
    return true;
}

SECURITY_STATUS AcceptNtlmToken(NtlmAcceptor *acceptor, const std::vector<unsigned char> &input,
                                std::vector<unsigned char> *output)
{
    SecBuffer inputBuffer = {(ULONG)input.size(), SECBUFFER_TOKEN,
                             const_cast<unsigned char *>(input.data())};
    SecBufferDesc inputDescriptor = {SECBUFFER_VERSION, 1, &inputBuffer};
    // The caller supplies the output space, since ASC_REQ_ALLOCATE_MEMORY is not requested, so
    // there is no provider buffer to free.
    std::vector<unsigned char> area(12288);
    SecBuffer outputBuffer = {(ULONG)area.size(), SECBUFFER_TOKEN, area.data()};
    SecBufferDesc outputDescriptor = {SECBUFFER_VERSION, 1, &outputBuffer};
    ULONG attributes = 0;
    TimeStamp expiry;
    // The first call passes no existing context and receives a new one; later calls pass the same
    // handle as both input and output, which continues the exchange.
    SECURITY_STATUS status = acceptor->functions->AcceptSecurityContext(
        &acceptor->credentials, acceptor->haveContext ? &acceptor->context : nullptr,
        &inputDescriptor, ASC_REQ_CONNECTION, SECURITY_NATIVE_DREP, &acceptor->context,
        &outputDescriptor, &attributes, &expiry);
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
        acceptor->haveContext = true;
        // On return cbBuffer holds the number of bytes written, not the capacity. With another
        // status, *output keeps its earlier content.
        output->assign(area.begin(), area.begin() + outputBuffer.cbBuffer);
    }
    return status;
}

/* A security buffer field of an NTLM message: length, capacity, offset. */
static bool ReadField(const std::vector<unsigned char> &message, size_t at, size_t *offset,
                      size_t *length)
{
    if (message.size() < at + 8) {
        return false;
    }
    *length = message[at] | (message[at + 1] << 8);
    *offset = message[at + 4] | (message[at + 5] << 8) | (message[at + 6] << 16) |
              ((size_t)message[at + 7] << 24);
    // Subtracting, rather than adding offset and length, cannot wrap in a 32-bit size_t. For a
    // 100-byte message with offset 90, a length of 20 fails because only 10 bytes remain.
    return *offset <= message.size() && *length <= message.size() - *offset;
}

static std::wstring ReadUnicodeField(const std::vector<unsigned char> &message, size_t at)
{
    size_t offset = 0, length = 0;
    std::wstring text;
    if (ReadField(message, at, &offset, &length)) {
        // Units are little-endian pairs, and an odd last byte is dropped: length 5 gives two
        // characters. An unreadable field gives the same empty text as an empty one.
        for (size_t i = 0; i + 1 < length; i += 2) {
            text.push_back((wchar_t)(message[offset + i] | (message[offset + i + 1] << 8)));
        }
    }
    return text;
}

bool ReadAuthenticateNames(const std::vector<unsigned char> &message, std::wstring *domain,
                           std::wstring *user)
{
    static const unsigned char signature[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
    // The 3 in the signature is the little-endian message type, AUTHENTICATE. The size test also
    // covers the fixed fields read below, the last of which ends at byte 44.
    if (message.size() < 64 || memcmp(message.data(), signature, sizeof signature) != 0) {
        return false;
    }
    *domain = ReadUnicodeField(message, 28);
    *user = ReadUnicodeField(message, 36);
    return !user->empty();
}

// Alters one byte of the NT response, whose field is at 20, and keeps every length and offset, so
// the message still parses. XOR with a nonzero value is certain to change the byte; a second call
// would restore it.
bool DamageNtResponse(std::vector<unsigned char> *message)
{
    size_t offset = 0, length = 0;
    if (!ReadField(*message, 20, &offset, &length) || length < 16) {
        return false;
    }
    (*message)[offset + 3] ^= 0x5A; /* inside the proof, not the blob that follows it */
    return true;
}

// The library goes last because the function table used for the other two releases comes from it.
// The final reset allows a repeated stop or a new start.
void StopNtlmAcceptor(NtlmAcceptor *acceptor)
{
    if (acceptor->haveContext) {
        acceptor->functions->DeleteSecurityContext(&acceptor->context);
    }
    if (acceptor->haveCredentials) {
        acceptor->functions->FreeCredentialsHandle(&acceptor->credentials);
    }
    if (acceptor->library != nullptr) {
        FreeLibrary(acceptor->library);
    }
    *acceptor = NtlmAcceptor();
}
