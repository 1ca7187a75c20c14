// Starting parameter sets of the rate and quality models.
#pragma once

#include "ratecontrol/rc_model.h"

// One set: each parameter for levels 0..6.
struct lumo_rc_model_set_t {
    double d0[LUMO_RC_LEVELS];
    double gamma[LUMO_RC_LEVELS];
    double r0[LUMO_RC_LEVELS];
    double rho[LUMO_RC_LEVELS];
    double v1[LUMO_RC_LEVELS];
    double v0[LUMO_RC_LEVELS];
};

extern const lumo_rc_model_set_t lumo_rc_model_sets[LUMO_RC_MODEL_SETS];
