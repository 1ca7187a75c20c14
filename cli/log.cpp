// The front end's message helper.
#include "log.h"

#include <cstdarg>

void cli_log(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
}
