// The one message helper.
#include "common/log.h"

#include <cstdarg>

void lumo_log(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
}
