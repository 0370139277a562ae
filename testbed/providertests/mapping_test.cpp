/*
 * The provider's own tables where a live realm cannot show them: GSS statuses that need a
 * broken clock or a wrong server key, and how an SPN turns into a GSS name.
 */
#include "packagetable.h"
#include "statusmap.h"
#include "targetname.h"
#include "wideutf8.h"
#include "gssacceptor.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>
#include <stdlib.h>

namespace {

// Calls MapGssStatus directly with made-up major and minor pairs, passing no mechanism OID. The
// GSS_S_FAILURE rows show why both values count: the same major gives SEC_E_TIME_SKEW,
// SEC_E_WRONG_PRINCIPAL or SEC_E_INSUFFICIENT_MEMORY depending on the minor, and
// SEC_E_INTERNAL_ERROR when the minor is 0.
TEST(ProviderMapping, StatusesWithoutALiveCase)
{
    struct {
        OM_uint32 major;
        // The krb5 error constants are negative, and brace initialisation refuses to narrow them
        // into an unsigned field, hence the casts in the rows.
        OM_uint32 minor;
        SECURITY_STATUS expected;
    } cases[] = {
        {GSS_S_COMPLETE, 0, SEC_E_OK},
        {GSS_S_CONTINUE_NEEDED, 0, SEC_I_CONTINUE_NEEDED},
        {GSS_S_FAILURE, (OM_uint32)KRB5KRB_AP_ERR_SKEW, SEC_E_TIME_SKEW},
        {GSS_S_FAILURE, (OM_uint32)KRB5_KDCREP_SKEW, SEC_E_TIME_SKEW},
        {GSS_S_FAILURE, (OM_uint32)KRB5KRB_AP_ERR_MODIFIED, SEC_E_WRONG_PRINCIPAL},
        {GSS_S_DEFECTIVE_TOKEN, (OM_uint32)KRB5KRB_AP_ERR_BAD_INTEGRITY, SEC_E_WRONG_PRINCIPAL},
        {GSS_S_BAD_SIG, 0, SEC_E_MESSAGE_ALTERED},
        {GSS_S_DEFECTIVE_CREDENTIAL, 0, SEC_E_NO_CREDENTIALS},
        {GSS_S_CREDENTIALS_EXPIRED, 0, SEC_E_NO_CREDENTIALS},
        {GSS_S_CONTEXT_EXPIRED, 0, SEC_E_CONTEXT_EXPIRED},
        {GSS_S_BAD_MECH, 0, SEC_E_SECPKG_NOT_FOUND},
        {GSS_S_BAD_NAMETYPE, 0, SEC_E_TARGET_UNKNOWN},
        {GSS_S_FAILURE, ENOMEM, SEC_E_INSUFFICIENT_MEMORY},
        /* a delegated ticket too long for the authenticator's 16-bit checksum length */
        {GSS_S_FAILURE, (OM_uint32)KRB5KRB_ERR_FIELD_TOOLONG, SEC_E_BUFFER_TOO_SMALL},
        {GSS_S_FAILURE, 0, SEC_E_INTERNAL_ERROR},
        {GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, 0, SEC_E_INTERNAL_ERROR},
    };
    for (auto &c : cases) {
        // Every row fails at the same source line, so the trace is what identifies it. std::hex
        // stays in force for the minor as well.
        SCOPED_TRACE(testing::Message() << std::hex << c.major << " " << c.minor);
        EXPECT_EQ(c.expected, MapGssStatus(c.major, c.minor, GSS_C_NO_OID));
    }
}

/* Only SPNEGO's reject reply turns a failed step into a denied logon; any other server token,
 * or a failure with a status of its own, keeps what the GSS result says. */
TEST(ProviderMapping, SpnegoRejectTokenIsLogonDenied)
{
    // The reject, accept-incomplete and accept-completed rows differ only in their last byte: 2, 1
    // and 0. Only the 2 may give SEC_E_LOGON_DENIED, and only with a plain GSS_S_FAILURE and minor
    // 0: the same nine bytes with KRB5KRB_AP_ERR_MODIFIED stay SEC_E_WRONG_PRINCIPAL, and with
    // GSS_S_DEFECTIVE_TOKEN stay SEC_E_INVALID_TOKEN. The cut-short, past-the-end and empty rows
    // require the parser to check each length against the bytes it really has.
    struct {
        const char *name;
        Token token;
        OM_uint32 major;
        OM_uint32 minor;
        SECURITY_STATUS expected;
    } cases[] = {
        {"reject", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x02}, GSS_S_FAILURE, 0,
         SEC_E_LOGON_DENIED},
        {"reject, long-form lengths",
         {0xA1, 0x81, 0x08, 0x30, 0x82, 0x00, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x02}, GSS_S_FAILURE,
         0, SEC_E_LOGON_DENIED},
        {"reject with a Kerberos reason", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x02},
         GSS_S_FAILURE, (OM_uint32)KRB5KRB_AP_ERR_MODIFIED, SEC_E_WRONG_PRINCIPAL},
        {"accept-incomplete", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x01},
         GSS_S_FAILURE, 0, SEC_E_INTERNAL_ERROR},
        {"accept-completed", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x00},
         GSS_S_FAILURE, 0, SEC_E_INTERNAL_ERROR},
        {"reject, cut short", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01}, GSS_S_FAILURE, 0,
         SEC_E_INTERNAL_ERROR},
        {"length past the end", {0xA1, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x30}, GSS_S_FAILURE, 0,
         SEC_E_INTERNAL_ERROR},
        {"negTokenInit", {0xA0, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x02}, GSS_S_FAILURE, 0,
         SEC_E_INTERNAL_ERROR},
        {"NTLM challenge", {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0}, GSS_S_FAILURE, 0,
         SEC_E_INTERNAL_ERROR},
        {"reject, garbage token status", {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x02},
         GSS_S_DEFECTIVE_TOKEN, 0, SEC_E_INVALID_TOKEN},
        {"empty", {}, GSS_S_FAILURE, 0, SEC_E_INTERNAL_ERROR},
    };
    // The reference is not const because gss_buffer_desc holds a plain void pointer, which a const
    // token's data() would not convert to.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The descriptor only borrows the token's bytes, so it must not go to gss_release_buffer.
        gss_buffer_desc input = {c.token.size(), c.token.data()};
        EXPECT_EQ(c.expected, MapStepStatus(c.major, c.minor, GSS_C_NO_OID, &input));
    }
    /* A first step has no server token. */
    EXPECT_EQ(SEC_E_INTERNAL_ERROR, MapStepStatus(GSS_S_FAILURE, 0, GSS_C_NO_OID, nullptr));
}

// Returns the printable form of a GSS name and reports through principalType whether it is a
// Kerberos principal name. False means some other type, without saying which. The caller keeps
// ownership of the name.
std::string DisplayName(gss_name_t name, bool *principalType)
{
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    gss_OID type = GSS_C_NO_OID;
    gss_display_name(&minor, name, &text, &type);
    // A GSS buffer is counted, not zero-terminated, so the length is passed along. The copy has to
    // be made before the buffer is released.
    std::string out((char *)text.value, text.length);
    *principalType = gss_oid_equal(type, GSS_KRB5_NT_PRINCIPAL_NAME) != 0;
    gss_release_buffer(&minor, &text);
    return out;
}

// Checks both the text and the type of the imported name, since "postgres@localhost" as a
// host-based service and as a principal would mean different things to Kerberos.
TEST(ProviderMapping, SpnFormsBecomeGssNames)
{
    struct {
        const SEC_WCHAR *package;
        const SEC_WCHAR *spn;
        const char *name;
        bool principalType;
    } cases[] = {
        {u"Kerberos", u"postgres/localhost", "postgres@localhost", false},
        {u"Kerberos", u"postgres/db.example:5432", "postgres@db.example", false},
        {u"Kerberos", u"postgres/localhost@TQTEST.LOOPBACK", "postgres/localhost@TQTEST.LOOPBACK",
         true},
        {u"Negotiate", u"HTTP/web:8443@OTHER.REALM", "HTTP/web@OTHER.REALM", true},
        {u"Negotiate", u"ldap/dc1/example.com", "ldap/dc1/example.com", true},
        {u"NTLM", u"postgres/localhost:5432@TQTEST.LOOPBACK", "postgres@localhost", false},
        {u"Kerberos", u"postgres/h\u00e9te", "postgres@h\xc3\xa9te", false},
        {u"Kerberos", u"postgres/\U0001F600", "postgres@\xf0\x9f\x98\x80", false},
        {u"Kerberos", u"postgres/host:port", "postgres@host:port", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const PackageEntry *package = FindPackage(c.package);
        // ASSERT leaves the test here, because ImportTargetName is given this pointer next.
        ASSERT_NE(nullptr, package);
        gss_name_t name = GSS_C_NO_NAME;
        ASSERT_EQ(SEC_E_OK, ImportTargetName(c.spn, package, &name));
        bool principalType = false;
        // These two checks are EXPECT rather than ASSERT so that a mismatch still reaches the
        // release of the name below.
        EXPECT_EQ(c.name, DisplayName(name, &principalType));
        EXPECT_EQ(c.principalType, principalType);
        OM_uint32 minor = 0;
        gss_release_name(&minor, &name);
    }
}

TEST(ProviderMapping, WideToUtf8StopsAtTheFirstZeroAndRejectsBrokenSurrogates)
{
    // The 'c' behind the first zero must not appear in the result; the conversion takes no length
    // and relies on the terminator.
    const char16_t embedded[] = {u'a', u'b', 0, u'c', 0};
    char *utf8 = nullptr;
    ASSERT_TRUE(ConvertWideToUtf8(embedded, &utf8));
    EXPECT_STREQ("ab", utf8);
    // A successful conversion hands over a buffer that the caller releases with free.
    free(utf8);
    // A low surrogate ahead of its high one. In the right order, 0xD83D 0xDE00, the pair is
    // U+1F600, which the SPN test converts successfully.
    const char16_t reversed[] = {0xDE00, 0xD83D, 0};
    EXPECT_FALSE(ConvertWideToUtf8(reversed, &utf8));
    // Pins the length limit from both sides: 32768 units are refused, and after pop_back the
    // remaining 32767 are accepted.
    std::u16string tooLong(32768, u'x');
    EXPECT_FALSE(ConvertWideToUtf8(tooLong.c_str(), &utf8));
    tooLong.pop_back();
    ASSERT_TRUE(ConvertWideToUtf8(tooLong.c_str(), &utf8));
    free(utf8);
}

} // namespace
