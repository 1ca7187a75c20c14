// Fuzz target: the Y4M stream and frame header parsers, and the reader over a whole Y4M stream
// as lumoenc reads one from a pipe (header, frame markers, pictures of the header's size).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "input.h"
#include "y4m.h"

namespace {

// The stream through a pipe, as "--input -" reads it; a writer thread is not needed for inputs
// that fit in the pipe's buffer, and larger ones are cut there.
void read_stream(const uint8_t *data, size_t size, const lumo_y4m_info_t &info)
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    const size_t n = size < 60000 ? size : 60000;
    if (write(fds[1], data, n) != static_cast<ssize_t>(n)) {
        close(fds[0]), close(fds[1]);
        return;
    }
    close(fds[1]);
    char path[32];
    std::snprintf(path, sizeof(path), "/dev/fd/%d", fds[0]);
    mapped_input_t mi;
    if (lumo_input_open(&mi, path, 0) == 0) {
        const int w = info.i_width ? info.i_width : 8, h = info.i_height ? info.i_height : 8;
        const uint64_t frame = lumo_frame_data_size(w, h, info.i_csp);
        if (frame && frame < (1u << 20) && lumo_input_skip_y4m_header(&mi) == 0) {
            lumo_picture_t pic;
            lumo_input_picture_init(&pic, w, h, info.i_csp);
            for (int i = 0; i < 64 && lumo_input_read_picture(&mi, &pic, 1, frame) == LUMO_READ_OK; i++) {
                volatile uint8_t sink = pic.p_plane[0][frame - 1]; // the planes lie back to back
                (void)sink;
            }
        }
        lumo_input_close(&mi);
    }
    close(fds[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumo_y4m_info_t info;
    char err[256];
    const int r = lumo_y4m_parse_header(data, size, &info, err, sizeof(err));
    if (r > 0) {
        lumo_y4m_frame_header(data + r, size - static_cast<size_t>(r));
        read_stream(data, size, info);
    } else {
        lumo_y4m_frame_header(data, size);
    }
    return 0;
}
