/*
 * The cost of the look at the current logon's sources that every acquisition of kept default
 * credentials makes (the provider's own ccachestate.cpp): the ticket cache KRB5CCNAME names, the
 * krb5 configuration files, and the NTLM user file. Prints one line per check,
 *   CHECK<TAB>name<TAB>median microseconds<TAB>calls
 * the median of 9 rounds of 200 calls each.
 */
#include "ccachestate.h"
#include "krb5config.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

static int calls = 200;

static void Measure(const char *name, const std::function<void()> &check)
{
    const int rounds = 9;
    std::vector<double> perCall;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            check();
        }
        std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        perCall.push_back(took.count() / calls);
    }
    std::sort(perCall.begin(), perCall.end());
    printf("CHECK\t%s\t%.1f\t%d\n", name, perCall[rounds / 2], rounds * calls);
}

int main(int argc, char **argv)
{
    if (argc > 1) {
        calls = atoi(argv[1]) > 0 ? atoi(argv[1]) : calls;
    }
    Variable ccache("KRB5CCNAME");
    TicketCacheState state = ReadTicketCacheState(ccache);
    if (!state.keepable || state.error != 0 || state.principal.empty()) {
        fprintf(stderr, "sourcecheck: the cache %s holds no keepable TGT\n", state.name.c_str());
        return 1;
    }
    Measure("ticket cache", [&] { ReadTicketCacheState(ccache); });
    Measure("configuration files", [] { ReadConfigFilesState(); });
    const char *users = getenv("NTLM_USER_FILE");
    if (users != nullptr) {
        Measure("NTLM user file", [users] { ReadFileContentsState(users); });
    }
    return 0;
}
