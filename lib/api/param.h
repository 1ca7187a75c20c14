// The parameter record through which a caller configures the encoder.
#pragma once

#include <cstdint>

#include "lumo/lumo.h"

// Fills every field with its default for the preset and tune (both clamped).
// Only for a fresh or cleaned record: owned texts are not released.
void lumo_param_default(lumo_param_t *p, int i_preset, int i_tune);

// Releases every owned text and the stat-in array; safe to call twice.
void lumo_param_cleanup(lumo_param_t *p);

// Sets the field named by an option name from its value text. 0 on success, -1 for an unknown
// name, -2 for a value that is not a number or not of the option's pattern (whatever could be
// read is stored all the same), -3 when a text copy cannot be made.
int lumo_param_parse(lumo_param_t *p, const char *name, const char *value);
