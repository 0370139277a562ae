/*
 * The identification string that each source file of the module and of its platform layer puts
 * in the module's data, where no code reads it: "@(#)", the file's name, then its revision and
 * its date as expanded version-control keywords, separated by runs of blanks. The release and
 * its date come from the build: the project version and the source date.
 */
#ifndef TQ_PLATFORM_MODULEIDENTIFICATION_H
#define TQ_PLATFORM_MODULEIDENTIFICATION_H

#if !defined(JDBCAUTH_REVISION) || !defined(JDBCAUTH_DATE)
#error "the build defines JDBCAUTH_REVISION and JDBCAUTH_DATE"
#endif

/* Places the named file's identification string in the module's data. */
#define MODULE_IDENTIFICATION(fileName)                                                          \
    static const char moduleIdentification[] __attribute__((used)) =                           \
        "@(#)" fileName "      $Revision: " JDBCAUTH_REVISION " $      $Date: " JDBCAUTH_DATE " $"

#endif
