// The one message helper, with the caller's callback.
#include "common/log.h"

#include <cstdarg>
#include <mutex>

#include "common/mem.h"

namespace {

// Set rarely, read on every message from any thread: both fields change together under the lock.
std::mutex g_lock;
lumo_log_sink_t g_cb = nullptr;
void *g_opaque = nullptr;

} // namespace

void lumo_log_set_sink(lumo_log_sink_t cb, void *opaque)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_cb = cb;
    g_opaque = opaque;
}

void lumo_log(FILE *f, const char *fmt, ...)
{
    lumo_log_sink_t cb = nullptr;
    void *opaque = nullptr;
    if (f == stdout || f == stderr) {
        std::lock_guard<std::mutex> hold(g_lock);
        cb = g_cb, opaque = g_opaque;
    }
    va_list ap;
    va_start(ap, fmt);
    if (!cb) {
        std::vfprintf(f, fmt, ap);
        va_end(ap);
        return;
    }
    // Most messages fit the stack buffer; a longer one is formatted again at its full size.
    char small[512];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    const int stream = f == stdout ? LUMO_LOG_TO_STDOUT : LUMO_LOG_TO_STDERR;
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof(small)) {
        va_end(again);
        cb(opaque, stream, small);
        return;
    }
    char *big = static_cast<char *>(lumo_malloc(static_cast<size_t>(n) + 1));
    if (big) {
        std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again);
        cb(opaque, stream, big);
        lumo_free(big);
    } else {
        // Out of memory: the callback still learns that something was said.
        small[sizeof(small) - 1] = '\0';
        cb(opaque, stream, small);
    }
    va_end(again);
}
