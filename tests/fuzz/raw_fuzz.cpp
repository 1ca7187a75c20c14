// Fuzz target: the raw reader's size logic. The first bytes choose a picture format, a window
// limit, a frame skip and a recursive restart; the rest is the file, read through mapped windows
// exactly as lumoenc reads a raw input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../tmp_path.h"
#include "input.h"
#include "options.h"

namespace {

int next_int(const uint8_t **p, size_t *n, int bytes)
{
    int v = 0;
    for (int i = 0; i < bytes && *n; i++, (*p)++, (*n)--)
        v = v << 8 | **p;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Sizes from the whole int range reach the size arithmetic; only small ones are read.
    const int w = next_int(&data, &size, 4), h = next_int(&data, &size, 4);
    const int csp = next_int(&data, &size, 1) % 5; // 4 is not a format
    const int skip = next_int(&data, &size, 1);
    const int restart = next_int(&data, &size, 1) & 1;
    lumo_cli_frame_size(w, h, csp, restart);
    const uint64_t frame = lumo_frame_data_size(w, h, csp);
    if (frame == 0 || frame > (1u << 16))
        return 0;
    std::string path_tmpl = lumo_tmp_template("lumo_raw_fuzz");
    char *path = path_tmpl.data();
    const int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd), unlink(path);
        return 0;
    }
    close(fd);
    mapped_input_t mi;
    if (lumo_input_open(&mi, path, LUMO_INPUT_READ_ALIGN * 2) == 0) {
        lumo_picture_t pic;
        lumo_input_picture_init(&pic, w, h, csp);
        lumo_input_seek(&mi, static_cast<uint64_t>(skip) * frame);
        int wraps = 0;
        for (int i = 0; i < 256; i++) {
            const int r = lumo_input_read_picture(&mi, &pic, 0, frame);
            if (r == LUMO_READ_OK) {
                volatile uint8_t sink = pic.p_plane[0][0];
                (void)sink;
                continue;
            }
            if (!restart || wraps++ > 2 || lumo_input_seek(&mi, 0) < 0)
                break;
        }
        lumo_input_close(&mi);
    }
    unlink(path);
    return 0;
}
