// The library's function table and its wall clock.
#include <ctime>

#include "api/encoder.h"
#include "common/log.h"
#include "common/mem.h"
#include "lumo/lumo.h"

namespace {

// Wall-clock time in microseconds at millisecond resolution.
int64_t mdate(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are cut to whole milliseconds before scaling: tv_nsec 123456789 gives 123 ms, so
    // 123000 microseconds. CLOCK_REALTIME follows wall-clock changes, so two readings can go
    // backwards.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec / 1000000) * 1000;
}

} // namespace

void lumo_api_get(lumo_api_t *api)
{
    api->handle = nullptr;
    // Each slot takes the library function of the same role; only mdate comes from this file.
    api->param_default = lumo_param_default;
    api->param_cleanup = lumo_param_cleanup;
    api->param_parse = lumo_param_parse;
    api->encoder_open = lumo_encoder_open;
    api->encoder_parameters = lumo_encoder_parameters;
    api->encoder_headers = lumo_encoder_headers;
    api->encoder_encode = lumo_encoder_encode;
    api->encoder_delayed_frames = lumo_encoder_delayed_frames;
    api->encoder_close = lumo_encoder_close;
    api->mdate = mdate;
    api->lumo_malloc = lumo_malloc;
    api->lumo_free = lumo_free;
}
