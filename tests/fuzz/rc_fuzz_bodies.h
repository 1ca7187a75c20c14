// What each reader's fuzz target does with one input; the fixture test runs the same bodies over
// the stored corpus, so every input that once failed stays a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ratecontrol/rc_log.h"
#include "ratecontrol/rc_sidefile.h"

// The statistics reader: the input is read as a log for a fixed stream and, when it is one, as
// the second of two files too (headers only).
inline void lumo_fuzz_rc_stat(const uint8_t *data, size_t size)
{
    static const lumo_rc_stat_cfg_t cfg = {352, 288, 30, 1, 128, 15, 5};
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!f)
        return; // fmemopen refuses a zero size
    const char *names[2] = {"fuzz.log", "fuzz2.log"};
    lumo_rc_log_t log;
    if (lumo_rc_stat_read(&log, &f, names, 1, &cfg) == 0) {
        for (int i = 0; i < log.i_count; i++)
            (void)lumo_rc_type_letter(log.p_rce[i].i_type);
        lumo_rc_log_free(&log);
        FILE *two[2] = {fmemopen(const_cast<uint8_t *>(data), size, "rb"),
                        fmemopen(const_cast<uint8_t *>(data), size, "rb")};
        if (two[0] && two[1] && lumo_rc_stat_read(&log, two, names, 2, &cfg) == 0)
            lumo_rc_log_free(&log);
        for (FILE *t : two)
            if (t)
                std::fclose(t);
    }
    std::fclose(f);
}

// The QP-file and delta-q readers, then a walk over every entry and past the end.
inline void lumo_fuzz_rc_sidefile(const uint8_t *data, size_t size)
{
    for (int deltaq = 0; deltaq < 2; deltaq++) {
        FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
        if (!f)
            return;
        lumo_rc_qpfile_t q;
        if (lumo_rc_qpfile_read(&q, f, "fuzz.txt", deltaq) == 0) {
            const int frames = q.i_count + 2;
            int offsets[3];
            for (int i = 0; i < frames; i++) {
                if (deltaq) {
                    lumo_rc_deltaq_next(&q, i, i, 3, offsets);
                } else {
                    (void)lumo_rc_qpfile_max_left(&q);
                    (void)lumo_rc_qpfile_next(&q, i, i);
                }
            }
            lumo_rc_qpfile_close(&q);
        }
        std::fclose(f);
    }
}
