/* libstdc++'s configuration for a glibc target asks glibc's version with
 * __GLIBC_PREREQ in #if; musl has no such macro, and none of the glibc
 * features that it gates. Included ahead of musl's own for C++ only. */
#include_next <features.h>
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
