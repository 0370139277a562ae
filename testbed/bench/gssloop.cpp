/*
 * The floor of the handshake benchmarks as a program of its own: whole logons straight on
 * GSSAPI (gsslogon.cpp), client and acceptor in one process, on one or more threads.
 *
 *   gssloop krb5|spnego ROUNDS SECONDS THREADS...
 *
 * Prints "<threads><TAB><handshakes per second>" for each thread count: the median of ROUNDS
 * runs of SECONDS each.
 */
#include "gsslogon.h"

#include <gssapi/gssapi_krb5.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <vector>

/* Handshakes per second on the given number of threads, or a negative value on failure. */
static double MeasureRate(gss_OID mechanism, int threads, double seconds)
{
    std::atomic<long> total(0);
    std::atomic<bool> failed(false);
    std::atomic<bool> stop(false);
    std::vector<std::thread> workers;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&]() {
            char text[512];
            long count = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!RunGssLogon(mechanism, nullptr, nullptr, text, sizeof text)) {
                    fprintf(stderr, "gssloop: %s\n", text);
                    failed = true;
                    break;
                }
                count++;
            }
            total += count;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &worker : workers) {
        worker.join();
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return failed ? -1 : (double)total.load() / elapsed;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: gssloop krb5|spnego ROUNDS SECONDS THREADS...\n");
        return 2;
    }
    gss_OID mechanism = strcmp(argv[1], "spnego") == 0 ? &SpnegoMechanism : (gss_OID)gss_mech_krb5;
    int rounds = std::max(1, atoi(argv[2]));
    double seconds = atof(argv[3]);
    if (MeasureRate(mechanism, 1, 0.5) < 0) { /* warm-up: tickets cached, libraries loaded */
        return 1;
    }
    for (int a = 4; a < argc; a++) {
        int threads = atoi(argv[a]);
        std::vector<double> rates;
        for (int r = 0; r < rounds; r++) {
            double rate = MeasureRate(mechanism, threads, seconds);
            if (rate < 0) {
                return 1;
            }
            rates.push_back(rate);
        }
        std::sort(rates.begin(), rates.end());
        printf("%d\t%.1f\n", threads, rates[rates.size() / 2]);
        fflush(stdout);
    }
    return 0;
}
