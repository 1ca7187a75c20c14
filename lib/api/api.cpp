// The library's function table and its wall clock.
#include <ctime>
#include <exception>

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
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec / 1000000) * 1000;
}

// The caller may be C: nothing the library throws (a container that cannot grow, for one) may
// leave an entry point. It becomes the entry's failure result, with a message.
template <typename R, typename F> R guarded(const char *entry, R failed, F &&body) noexcept
{
    try {
        return body();
    } catch (const std::exception &e) {
        lumo_log(stderr, "%s failed: %s\n", entry, e.what());
    } catch (...) {
        lumo_log(stderr, "%s failed\n", entry);
    }
    return failed;
}

int param_parse(lumo_param_t *p, const char *name, const char *value)
{
    return guarded("param_parse", -3, [&] { return lumo_param_parse(p, name, value); });
}

lumo_t *encoder_open(lumo_param_t *p)
{
    return guarded<lumo_t *>("encoder_open", nullptr, [&] { return lumo_encoder_open(p); });
}

int encoder_headers(lumo_t *h, lumo_packet_t **pp_packets)
{
    return guarded("encoder_headers", -1, [&] { return lumo_encoder_headers(h, pp_packets); });
}

int encoder_encode(lumo_t *h, lumo_packet_t **pp_packets, int *pi_packets, lumo_picture_t *p_recon,
                   lumo_picture_t *p_input)
{
    return guarded("encoder_encode", -1,
                   [&] { return lumo_encoder_encode(h, pp_packets, pi_packets, p_recon, p_input); });
}

int encoder_delayed_frames(lumo_t *h)
{
    return guarded("encoder_delayed_frames", 0, [&] { return lumo_encoder_delayed_frames(h); });
}

void encoder_close(lumo_t *h, lumo_stats_t *p_stats)
{
    guarded("encoder_close", 0, [&] {
        lumo_encoder_close(h, p_stats);
        return 0;
    });
}

} // namespace

void lumo_api_get(lumo_api_t *api)
{
    api->handle = nullptr;
    api->param_default = lumo_param_default;
    api->param_cleanup = lumo_param_cleanup;
    api->param_parse = param_parse;
    api->encoder_open = encoder_open;
    api->encoder_parameters = lumo_encoder_parameters;
    api->encoder_headers = encoder_headers;
    api->encoder_encode = encoder_encode;
    api->encoder_delayed_frames = encoder_delayed_frames;
    api->encoder_close = encoder_close;
    api->mdate = mdate;
    api->lumo_malloc = lumo_malloc;
    api->lumo_free = lumo_free;
}
