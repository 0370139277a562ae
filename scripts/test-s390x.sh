#!/usr/bin/env bash
# The IBM Z (s390x, big-endian) Linux build under qemu-user: cross-built with
# cmake/s390x-linux.cmake against the MIT libraries of the Debian 12 s390x root
# (testbed/fixtures/s390xroot.sh), then the host, platform and provider tests inside that root,
# and the release's jar alone in the root's Java VM: Kerberos and Negotiate logins to the
# loopback PostgreSQL (scripts/qemusuite.sh says more). Ends with one line "N passed, N failed".
#
# No NTLM: gss-ntlmssp fails every NTLM message it builds on a big-endian system (its AV-pair
# encoder; docs/linux.md), so the provider does not offer NTLM there, and the provider tests
# that run an NTLM exchange (alone, or as Negotiate's fallback) are left out, each counted as
# a skip the README's "Tests that may skip" table explains.
#
#   scripts/test-s390x.sh              the suite
#   scripts/test-s390x.sh prepare      only makes the cached root, for starting early
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
SUITE=s390x
QEMU_FIXTURE=s390xroot
QEMU_TOOLCHAIN=$ROOT/cmake/s390x-linux.cmake
QEMU_ROOT_OPTION=JDBCAUTH_S390X_ROOT
QEMU_FOLDER=linux-s390x
ROOT_JAVA=/usr/lib/jvm/java-17-openjdk-s390x/bin/java
QEMU_LOGINS="Kerberos Negotiate"
QEMU_PROVIDER_LEFT_OUT=(
    "ProviderHandshake.EachPackageCompletesAgainstGssAcceptor"
    "ProviderHandshake.AllocatedOutputTokensAreReleasedByFreeContextBuffer"
    "ProviderHandshake.FirstStepTooBigForBufferLeavesNothingAndRetrySucceeds"
    "ProviderFailure.NoTicketIsNoCredentials"
    "ProviderFailure.NegotiateWithoutTicketFallsBackToNtlm"
    "ProviderFailure.GarbageServerTokenIsInvalidToken"
    "ProviderFailure.WrongNtlmPasswordUnderNegotiateIsLogonDenied"
    "ProviderLogonCredentials.UnknownServiceStillFallsBackToNtlm"
    "ProviderLogonCredentials.SameSecondRewritesOnWholeSecondTimesAreSeen"
    "ProviderLogonCredentials.ChangedNtlmUserFileNamesItsFirstUser"
    "ProviderLogonCredentials.AChangedSourceDropsTheKeptCredentialsOfEveryPackage"
    "ProviderTargetNameKeep.LaterContextsForTheSameTargetBorrowTheKeptName"
    "ProviderDescriptors.UnusableTargetNamesAreTargetUnknown"
    "ProviderPackages.QuerySecurityPackageInfoFindsNamesInAnyCase"
    "ProviderPackages.AcquireCredentialsHandleChoices"
    "ProviderTraceTest.RefusedLogonNamesTheCauseAndNoSecret"
    "ProviderNegotiateName.NtlmServesWhereKerberosCannot"
    "ProviderNegotiateName.LaterLogonsStartWithThePlainNameOnceItWasNeeded"
    "CacheTypes/LogonCredentialsOnCache.KeptWhileSourcesAreUnchangedAndLentToOneHandleAtATime/*"
    "CacheTypes/LogonCredentialsOnCache.KdestroyGivesNoCredentialsAndNegotiateFallsBackToNtlm/*"
    "CacheTypes/LogonCredentialsOnCache.RewriteWithinTheSameSecondAndSizeIsSeen/*"
)
# What an s390x user gets instead: NTLM is refused as by a system without gss-ntlmssp, and
# Negotiate without a ticket, which MIT's SPNEGO takes to NTLM, fails in gss-ntlmssp.
QEMU_REFUSED=(
    "NTLM|jar-only-NTLM|AcquireCredentialsHandle, 0x80090305"
    "Negotiate|jar-only-Negotiate-without-ticket|InitializeSecurityContext, 0x80090304|KRB5CCNAME=FILE:/nonexistent/ccache"
)
# shellcheck source=scripts/qemusuite.sh
. "$ROOT/scripts/qemusuite.sh"
QemuSuite "$@"
QemuTimes
