// Parameter validation (refuses impossible settings, completes automatic ones) and the parameter print.
#pragma once

#include <cstdio>

struct lumo_param_t;

// Frames coded at the same time when --parallel-frames is left automatic, whatever the thread count.
constexpr int LUMO_DEFAULT_PARALLEL_FRAMES = 4;

// Checks and completes the record in place, printing every problem to standard error
// (not only the first). 0 when valid, -1 otherwise; a failed record is left partly
// completed and must not be used to encode.
int lumo_validate(lumo_param_t *p);

// Parts of the validation, callable alone: 0 when valid, 1 after printing the problems.
int lumo_validate_color(lumo_param_t *p);
int lumo_validate_rc(lumo_param_t *p);

// Automatic minimum encoding speed in frames per second that complexity control
// aims for when i_speed_min is -1 (0 = off). Needs the superblock size decided.
int lumo_speed_auto_min(const lumo_param_t *p);

// The parameter block printed after a successful validation, to standard error.
void lumo_param_print(const lumo_param_t *p);
void lumo_param_fprint(FILE *f, const lumo_param_t *p);
