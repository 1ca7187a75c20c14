// VMAF's regression model: feature normalisation, support vectors with a radial kernel, score
// transform and clipping; the two built-in models and a reader for model files (JSON holding a
// libsvm model text).
#pragma once

#include <cstddef>

constexpr int LUMO_VMAF_FEATURES = 6; // ADM, motion, VIF scales 0..3, in this order
constexpr int LUMO_VMAF_MODEL_COUNT = 2;

struct lumo_vmaf_model_t {
    double d_slope[7];     // [0] output slope, [1..6] feature slopes
    double d_intercept[7]; // [0] output intercept, [1..6] feature intercepts
    double d_gamma;
    double d_rho;
    double d_clip[2]; // score range
    int i_sv;
    const double *p_sv; // i_sv rows of 7: coefficient, then the six normalised features
    double *p_owned;    // p_sv when the model was read from a file
};

// The built-in model 0 (pictures up to 1920x1080 samples) or 1 (larger); 0 or -1.
int lumo_vmaf_model_builtin(lumo_vmaf_model_t *m, int i_model);

// Reads a model from JSON text of n bytes. On failure returns -1 and writes the reason into err.
[[nodiscard]] int lumo_vmaf_model_parse(lumo_vmaf_model_t *m, const char *text, size_t n, char *err,
                                        size_t err_size);
// Reads a model file; on failure prints "VMAF model %s: %s\n" (path, reason) and returns -1.
[[nodiscard]] int lumo_vmaf_model_read(lumo_vmaf_model_t *m, const char *path);
void lumo_vmaf_model_free(lumo_vmaf_model_t *m);

// Score of the features x (clipped to the model's range); *raw gets the unclipped score.
double lumo_vmaf_model_predict(const lumo_vmaf_model_t *m, const double x[LUMO_VMAF_FEATURES], double *raw);
