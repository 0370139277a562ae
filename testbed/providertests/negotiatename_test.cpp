/*
 * Negotiate's target names: SPNEGO is handed the krb5 form of the name, so that a logon makes no
 * more krb5 contexts than a Kerberos one, and the plain name still serves every logon that falls
 * back to NTLM; the service principal asked for is the one MIT's own client asks for, with each
 * dns_canonicalize_hostname setting (canonicalprobe.cpp, under nss_wrapper's hosts file).
 */
#include "krb5contextcount.h"
#include "packagetable.h"
#include "targetname.h"
#include "targetnamekeep.h"
#include "providerclient.h"
#include "realmfixture.h"
#include "statusmap.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

/* The krb5 contexts one whole logon's client calls make (acquisition, steps, delete, free);
 * the acceptor's are left out. -1 when the logon failed. *calls says which call made how many. */
long ClientContextsOfOneLogon(const std::u16string &package, std::string *calls)
{
    unsigned long client = 0;
    unsigned long mark = Krb5ContextsMade();
    ProviderClient provider;
    SECURITY_STATUS status = AcquireClient(&provider, package, u"postgres/localhost");
    client += Krb5ContextsMade() - mark;
    *calls = "acquire " + std::to_string(client);
    GssAcceptor acceptor;
    bool completed = false;
    if (status == SEC_E_OK && StartAcceptor(&acceptor, AcceptAny)) {
        Token reply;
        for (int round = 0; round < 8; ++round) {
            mark = Krb5ContextsMade();
            status = StepClient(&provider, round == 0 ? nullptr : &reply, moduleRequirements);
            client += Krb5ContextsMade() - mark;
            *calls += ", step " + std::to_string(round + 1) + " " +
                      std::to_string(Krb5ContextsMade() - mark);
            if ((status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) ||
                provider.token.empty()) {
                completed = status == SEC_E_OK && acceptor.major == GSS_S_COMPLETE;
                break;
            }
            if (GSS_ERROR(AcceptToken(&acceptor, provider.token, &reply))) {
                break;
            }
        }
        EndAcceptor(&acceptor);
    }
    mark = Krb5ContextsMade();
    ReleaseClient(&provider);
    client += Krb5ContextsMade() - mark;
    *calls += ", delete and free " + std::to_string(Krb5ContextsMade() - mark);
    return completed ? (long)client : -1;
}

/* Each krb5 context takes MIT's global profile lock: threads logging in at once queue there. */
TEST(ProviderNegotiateName, NegotiateLogonMakesNoMoreKrb5ContextsThanKerberos)
{
    std::map<std::string, long> contexts;
    for (const char16_t *package : {u"Kerberos", u"Negotiate"}) {
        std::string label = package[0] == u'K' ? "Kerberos" : "Negotiate";
        std::string calls;
        /* the first logon acquires and keeps the credential and the name, the second makes the
         * name's krb5 form (Negotiate) */
        ASSERT_LE(0, ClientContextsOfOneLogon(package, &calls)) << label;
        ASSERT_LE(0, ClientContextsOfOneLogon(package, &calls)) << label;
        contexts[label] = ClientContextsOfOneLogon(package, &calls);
        ASSERT_LE(0, contexts[label]) << label;
        printf("krb5 contexts of a %s logon on kept credentials: %ld (%s)\n", label.c_str(),
               contexts[label], calls.c_str());
    }
    EXPECT_LE(contexts["Negotiate"], contexts["Kerberos"]);
}

/* negTokenResp { negState accept-incomplete, supportedMech OID }, or with negState alone. */
Token ServerReply(const std::vector<unsigned char> &mechanism)
{
    Token inner(5);
    inner[0] = 0xa0; /* [0] ENUMERATED 1 */
    inner[1] = 0x03;
    inner[2] = 0x0a;
    inner[3] = 0x01;
    inner[4] = 0x01;
    if (!mechanism.empty()) {
        inner.push_back(0xa1); /* [1] OID */
        inner.push_back((unsigned char)(mechanism.size() + 2));
        inner.push_back(0x06);
        inner.push_back((unsigned char)mechanism.size());
        inner.insert(inner.end(), mechanism.begin(), mechanism.end());
    }
    Token reply;
    reply.push_back(0xa1);
    reply.push_back((unsigned char)(inner.size() + 2));
    reply.push_back(0x30);
    reply.push_back((unsigned char)inner.size());
    reply.insert(reply.end(), inner.begin(), inner.end());
    return reply;
}

/* Only an answer that names another mechanism than krb5 (under either of its OIDs) sends a
 * context back to the plain name. */
TEST(ProviderNegotiateName, OnlyAnotherMechanismInTheServersAnswerNeedsThePlainName)
{
    const std::vector<unsigned char> krb5 = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
    const std::vector<unsigned char> legacyKrb5 = {0x2a, 0x86, 0x48, 0x82, 0xf7,
                                                   0x12, 0x01, 0x02, 0x02};
    const std::vector<unsigned char> ntlm = {0x2b, 0x06, 0x01, 0x04, 0x01,
                                             0x82, 0x37, 0x02, 0x02, 0x0a};
    const Token ntlmReply = ServerReply(ntlm);
    struct {
        const char *label;
        Token reply;
        bool other;
    } cases[] = {
        {"krb5", ServerReply(krb5), false},
        {"krb5, the legacy OID", ServerReply(legacyKrb5), false},
        {"NTLM", ServerReply(ntlm), true},
        {"no mechanism named", ServerReply({}), false},
        {"cut short", Token(ntlmReply.begin(), ntlmReply.end() - 3), false},
        {"not SPNEGO", Token(64, 0x41), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.other, SpnegoReplyPicksOtherThanKerberos(c.reply.data(), c.reply.size()))
            << c.label;
    }
}

struct FallbackCase {
    const char *label;
    const char16_t *target;
    bool withoutTicket;
    AcceptorMech acceptor;
};

/* Where krb5 cannot serve a Negotiate logon, NTLM does: on the first logon (the plain name), the
 * second (the kept name's krb5 form, made then) and later ones. */
TEST(ProviderNegotiateName, NtlmServesWhereKerberosCannot)
{
    const FallbackCase cases[] = {
        {"no ticket", u"postgres/localhost", true, AcceptAny},
        {"a service the KDC does not know", u"nosuch/localhost", false, AcceptAny},
        {"a server without a Kerberos key", u"postgres/localhost", false,
         AcceptSpnegoWithoutKerberos},
    };
    std::string missing = MissingFile("fallback-ccache");
    for (const FallbackCase &c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnvironment cache("KRB5CCNAME",
                                c.withoutTicket ? missing.c_str() : getenv("KRB5CCNAME"));
        for (int logon = 0; logon < 3; ++logon) {
            SCOPED_TRACE(logon);
            HandshakeResult result =
                RunHandshake(u"Negotiate", c.target, moduleRequirements, c.acceptor);
            ASSERT_EQ(SEC_E_OK, result.acquireStatus);
            EXPECT_EQ(SEC_E_OK, result.clientStatus);
            EXPECT_EQ((OM_uint32)GSS_S_COMPLETE, result.acceptorMajor);
            EXPECT_EQ("spnego", result.firstTokenMech);
            EXPECT_EQ("ntlmssp", result.acceptor.mech);
            EXPECT_EQ(TheRealm().ntlmUser, result.acceptor.initiator);
        }
    }
    /* krb5 still serves the same target where it can. */
    HandshakeResult result =
        RunHandshake(u"Negotiate", u"postgres/localhost", moduleRequirements, AcceptAny);
    EXPECT_EQ("krb5", result.acceptor.mech);
}

/* The KDC's requests for a service so far (its log names each). */
size_t KdcRequestsFor(const std::string &service)
{
    std::ifstream log(TheRealm().directory + "/kdc.log");
    std::string line;
    size_t count = 0;
    while (std::getline(log, line)) {
        if (line.find("TGS_REQ") != std::string::npos &&
            line.find(" for " + service + "@") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

/* Once the krb5 form of a kept name failed where the plain name then served (here: a service the
 * KDC does not know, so NTLM), later logons on the credential start with the plain name: the
 * KDC requests of one try a logon, as MIT's own client makes, not of two. */
TEST(ProviderNegotiateName, LaterLogonsStartWithThePlainNameOnceItWasNeeded)
{
    const std::string service = "nosuch-again/localhost";
    std::vector<size_t> requests;
    for (int logon = 0; logon < 4; ++logon) {
        SCOPED_TRACE(logon);
        size_t before = KdcRequestsFor(service);
        HandshakeResult result = RunHandshake(u"Negotiate", u"nosuch-again/localhost",
                                              moduleRequirements, AcceptAny);
        ASSERT_EQ(SEC_E_OK, result.clientStatus);
        ASSERT_EQ("ntlmssp", result.acceptor.mech);
        requests.push_back(KdcRequestsFor(service) - before);
    }
    /* the first logon tries the plain name, the second the krb5 form and then the plain name,
     * each later one the plain name alone */
    ASSERT_LT(0u, requests[0]);
    EXPECT_EQ(2 * requests[0], requests[1]);
    EXPECT_EQ(requests[0], requests[2]);
    EXPECT_EQ(requests[0], requests[3]);
}

const char nssWrapper[] = "/usr/lib/" MULTIARCH_TRIPLET "/libnss_wrapper.so";

bool AddServicePrincipal(const std::string &principal)
{
    std::string command = "kadmin.local -q 'addprinc -randkey " + principal +
                          "' >/dev/null 2>&1 && kadmin.local -q 'ktadd -k " +
                          TheRealm().directory + "/service.keytab " + principal +
                          "' >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

/* The service principal MIT's own client and the provider end up with, for a host name that
 * is an alias of another (a private hosts file through nss_wrapper), with dns_canonicalize_hostname
 * true, false and fallback: tq-twin's principal exists under both names, tq-lone's only under the
 * canonical one (so fallback has to try the second). */
TEST(ProviderNegotiateName, ServicePrincipalIsTheOneMitsClientChooses)
{
    if (access(nssWrapper, R_OK) != 0) {
        GTEST_SKIP() << "no " << nssWrapper << " (libnss-wrapper)";
    }
    static bool added = AddServicePrincipal("postgres/tq-twin") &&
                        AddServicePrincipal("postgres/tq-twin-real.tqtest.example") &&
                        AddServicePrincipal("postgres/tq-lone-real.tqtest.example");
    ASSERT_TRUE(added);
    std::string hosts = TheRealm().directory + "/canonical.hosts";
    FILE *file = fopen(hosts.c_str(), "w");
    ASSERT_NE(nullptr, file);
    fprintf(file, "127.0.0.1 localhost\n127.0.0.1 tq-twin-real.tqtest.example tq-twin\n"
                  "127.0.0.1 tq-lone-real.tqtest.example tq-lone\n");
    fclose(file);
    char program[4096];
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    ASSERT_GT(length, 0);
    program[length] = 0;
    std::string command = std::string("LD_PRELOAD=") + nssWrapper + " NSS_WRAPPER_HOSTS='" + hosts +
                          "' '" + program + "' " + canonicalNameProbeArgument;
    FILE *probe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, probe);
    std::map<std::string, std::string> mit;
    std::vector<std::vector<std::string>> rows;
    char line[1024];
    bool wrapped = false;
    while (fgets(line, sizeof line, probe) != nullptr) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, '\t')) {
            fields.push_back(field);
        }
        if (!fields.empty()) {
            fields.back().erase(fields.back().find_last_not_of('\n') + 1);
        }
        if (fields.size() == 2 && fields[0] == "HOSTS") {
            wrapped = fields[1] == "wrapped";
        } else if (fields.size() == 6 && fields[0] == "CASE") {
            rows.push_back(fields);
            mit[fields[1] + " " + fields[2] + " " + fields[3]] = fields[4];
        } else {
            printf("probe: %s", line);
        }
    }
    ASSERT_EQ(0, pclose(probe));
    if (!wrapped) {
        GTEST_SKIP() << "nss_wrapper's hosts file is not in use here";
    }
    ASSERT_EQ(12u, rows.size());
    /* The settings are in force: the alias or the canonical name, and fallback's second try. */
    std::string at = "@" + TheRealm().realm;
    EXPECT_EQ("postgres/tq-twin-real.tqtest.example" + at, mit["true tq-twin Kerberos"]);
    EXPECT_EQ("postgres/tq-twin" + at, mit["false tq-twin Kerberos"]);
    EXPECT_EQ("failed", mit["false tq-lone Kerberos"]);
    EXPECT_EQ("postgres/tq-twin" + at, mit["fallback tq-twin Kerberos"]);
    EXPECT_EQ("postgres/tq-lone-real.tqtest.example" + at, mit["fallback tq-lone Kerberos"]);
    for (const std::vector<std::string> &row : rows) {
        EXPECT_EQ(row[4], row[5]) << "dns_canonicalize_hostname = " << row[1] << ", host "
                                  << row[2] << ", " << row[3] << ": MIT's client, the provider";
    }
}

} // namespace
