/*
 * The probe the test program runs as under nss_wrapper's hosts file (negotiatename_test.cpp):
 * for each dns_canonicalize_hostname setting, each alias host and each of Kerberos and
 * Negotiate, the service principal a whole logon asks for, through MIT's own client with a
 * host-based name and through the provider (two logons, so that Negotiate's krb5 form serves). One "CASE" line each: setting, host, package, what
 * MIT's client got, what the provider got ("failed", or the mechanism NTLM when SPNEGO fell back).
 */
#include "providerclient.h"
#include "realmfixture.h"

#include <gssapi/gssapi_krb5.h>

#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

gss_OID_desc spnegoMech = {6, (void *)"\x2b\x06\x01\x05\x05\x02"};

std::string Outcome(const GssAcceptor &acceptor, bool completed)
{
    if (!completed) {
        return "failed";
    }
    return acceptor.mech == "krb5" ? acceptor.service : acceptor.mech;
}

/* MIT's client as an application writes it: the default credentials, a host-based name. */
std::string MitLogon(const std::string &host, gss_OID mech)
{
    std::string text = "postgres@" + host;
    gss_buffer_desc buffer = {text.size(), (void *)text.data()};
    OM_uint32 minor = 0;
    gss_name_t name = GSS_C_NO_NAME;
    if (GSS_ERROR(gss_import_name(&minor, &buffer, GSS_C_NT_HOSTBASED_SERVICE, &name))) {
        return "failed";
    }
    GssAcceptor acceptor;
    bool completed = false;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    if (StartAcceptor(&acceptor, AcceptAny)) {
        Token reply;
        for (int round = 0; round < 8; ++round) {
            gss_buffer_desc input = {reply.size(), reply.data()};
            gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
            OM_uint32 major = gss_init_sec_context(
                &minor, GSS_C_NO_CREDENTIAL, &context, name, mech,
                GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG, GSS_C_INDEFINITE,
                GSS_C_NO_CHANNEL_BINDINGS, round == 0 ? GSS_C_NO_BUFFER : &input, nullptr,
                &output, nullptr, nullptr);
            Token token((unsigned char *)output.value,
                        (unsigned char *)output.value + output.length);
            gss_release_buffer(&minor, &output);
            if (GSS_ERROR(major)) {
                break;
            }
            if (token.empty()) {
                completed = major == GSS_S_COMPLETE && acceptor.major == GSS_S_COMPLETE;
                break;
            }
            if (GSS_ERROR(AcceptToken(&acceptor, token, &reply))) {
                break;
            }
            if (major == GSS_S_COMPLETE) {
                completed = acceptor.major == GSS_S_COMPLETE;
                break;
            }
        }
        EndAcceptor(&acceptor);
    }
    if (context != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
    gss_release_name(&minor, &name);
    return Outcome(acceptor, completed);
}

/* Two logons: the first with the kept name as made, the second with Negotiate's krb5 form of
 * it (made at its second use); "first, then second" when they differ. */
std::string ProviderLogon(const std::string &host, const std::u16string &package)
{
    std::u16string target = u"postgres/" + std::u16string(host.begin(), host.end());
    std::string outcomes[2];
    for (std::string &outcome : outcomes) {
        HandshakeResult result = RunHandshake(package, target, moduleRequirements, AcceptAny);
        outcome = Outcome(result.acceptor, result.clientStatus == SEC_E_OK &&
                                               result.acceptorMajor == GSS_S_COMPLETE);
    }
    return outcomes[0] == outcomes[1] ? outcomes[0] : outcomes[0] + ", then " + outcomes[1];
}

} // namespace

std::string WriteCanonicalizeConfig(const std::string &setting)
{
    std::string original = getenv("KRB5_CONFIG");
    std::ifstream input(original);
    std::stringstream text;
    std::string line;
    while (std::getline(input, line)) {
        if (line.find("dns_canonicalize_hostname") != std::string::npos) {
            line = "    dns_canonicalize_hostname = " + setting;
        }
        text << line << "\n";
    }
    std::string path = original + "." + setting;
    std::ofstream(path) << text.str();
    return path;
}

namespace {

/* Whether the hosts file is the one in use: the alias resolves to its canonical name. */
bool HostsFileInUse()
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_INET;
    struct addrinfo *found = nullptr;
    if (getaddrinfo("tq-twin", nullptr, &hints, &found) != 0) {
        return false;
    }
    bool inUse = found->ai_canonname != nullptr &&
                 strcmp(found->ai_canonname, "tq-twin-real.tqtest.example") == 0;
    freeaddrinfo(found);
    return inUse;
}

} // namespace

int RunCanonicalNameProbe()
{
    bool inUse = HostsFileInUse();
    printf("HOSTS\t%s\n", inUse ? "wrapped" : "not wrapped");
    if (!inUse) {
        return 0;
    }
    for (const char *setting : {"true", "false", "fallback"}) {
        std::string config = WriteCanonicalizeConfig(setting);
        ScopedEnvironment variable("KRB5_CONFIG", config.c_str());
        for (const char *host : {"tq-twin", "tq-lone"}) {
            for (const char16_t *package : {u"Kerberos", u"Negotiate"}) {
                bool kerberos = package[0] == u'K';
                std::string mit = MitLogon(host, kerberos ? (gss_OID)gss_mech_krb5 : &spnegoMech);
                std::string provider = ProviderLogon(host, package);
                printf("CASE\t%s\t%s\t%s\t%s\t%s\n", setting, host,
                       kerberos ? "Kerberos" : "Negotiate", mit.c_str(), provider.c_str());
            }
        }
    }
    return 0;
}
