/* A C program against the installed public header and library: opens an encoder through the
 * function table, codes one generated picture and drains it, with the library's messages taken
 * by a callback. Exit 0 only when a packet of AV1 data came out and the closing report reached
 * the callback. */
#include <lumo/lumo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { W = 64, H = 48 };

/* Zero-initialised as a static, so the first strlen finds an empty string; every message is
   appended here, and text beyond 8191 characters is dropped. */
static char messages[8192];

static void take_message(void *opaque, int stream, const char *text)
{
    size_t used = strlen(messages);
    (void)opaque;
    (void)stream;
    /* The limit keeps one byte for the terminator: with 8000 characters used, at most 191 more are
       copied, and once the buffer is full the limit is 0 and nothing is appended. */
    strncat(messages, text, sizeof(messages) - used - 1);
}

/* Returns -1 after printing the refused pair, so callers can chain calls with || and stop at the
   first refusal. */
static int set(lumo_api_t *api, lumo_param_t *p, const char *name, const char *value)
{
    if (api->param_parse(p, name, value) < 0) {
        fprintf(stderr, "option %s=%s refused\n", name, value);
        return -1;
    }
    return 0;
}

int main(void)
{
    lumo_api_t api;
    lumo_param_t param;
    /* The 4:2:0 chroma planes are half the width and half the height: 32 × 24 = 768 bytes each,
       which is W * H / 4. */
    static uint8_t luma[W * H], cb[W * H / 4], cr[W * H / 4];
    lumo_picture_t pic, recon;
    lumo_packet_t *packets = NULL;
    int n_packets = 0, x, y;
    long long bytes = 0;

    lumo_log_set_callback(take_message, NULL);
    lumo_api_get(&api);
    api.param_default(&param, 0, 0);
    /* The || chain stops at the first option the library refuses, so the options after it are
       never set and the program exits 1. */
    if (set(&api, &param, "input-res", "64x48") || set(&api, &param, "fps", "25/1") ||
        set(&api, &param, "allintra", "1") || set(&api, &param, "keyint", "1") ||
        set(&api, &param, "rc-mode", "0") || set(&api, &param, "qp", "100") ||
        set(&api, &param, "threads", "1"))
        return 1;
    /* The handle is kept in the function table; every later encoder call passes it back. */
    api.handle = api.encoder_open(&param);
    if (!api.handle) {
        fprintf(stderr, "encoder_open failed\n");
        return 1;
    }

    for (y = 0; y < H; y++)
        for (x = 0; x < W; x++)
            luma[y * W + x] = (uint8_t)(x * 3 + y * 2);
    memset(cb, 100, sizeof(cb));
    memset(cr, 150, sizeof(cr));
    memset(&pic, 0, sizeof(pic));
    pic.i_csp = LUMO_CSP_I420;
    pic.i_planes = 3;
    pic.i_type = LUMO_PIC_NORMAL;
    pic.i_bitdepth = 8;
    pic.i_width[0] = W, pic.i_width[1] = pic.i_width[2] = W / 2;
    pic.i_height[0] = H, pic.i_height[1] = pic.i_height[2] = H / 2;
    pic.i_stride[0] = W, pic.i_stride[1] = pic.i_stride[2] = W / 2;
    pic.p_plane[0] = luma, pic.p_plane[1] = cb, pic.p_plane[2] = cr;

    /* One call need not return packets, because the encoder may hold the picture back; the loop
       below drains whatever it still holds. */
    if (api.encoder_encode(api.handle, &packets, &n_packets, &recon, &pic) < 0)
        return 1;
    for (x = 0; x < n_packets; x++)
        bytes += packets[x].i_size;
    while (api.encoder_delayed_frames(api.handle) > 0) {
        /* A NULL picture asks only for delayed output; packets are counted only when the call
           reports r > 0. */
        int r = api.encoder_encode(api.handle, &packets, &n_packets, &recon, NULL);
        if (r < 0)
            return 1;
        for (x = 0; r > 0 && x < n_packets; x++)
            bytes += packets[x].i_size;
    }
    /* The callback is cleared only after close and cleanup, so the messages written while closing
       still land in the buffer. */
    api.encoder_close(api.handle, NULL);
    api.param_cleanup(&param);
    lumo_log_set_callback(NULL, NULL);
    printf("encoded one picture into %lld bytes; the library said: %s", bytes, messages);
    return bytes > 0 && strstr(messages, "final Encode feature") ? 0 : 1;
}
