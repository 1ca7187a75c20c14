// What rate control keeps of one frame: the frame's place in the structure and its batch
// statistics as handed over for planning, the plan, and what the frame was coded with.
#pragma once

#include <cstdint>

struct lumo_rce_t;

constexpr int LUMO_RC_BOOST_BUCKETS = 16; // bucket = QP >> 4
constexpr int LUMO_RC_FLAG_BYTES = 17;
constexpr int LUMO_RC_FLAG_PRE_DIFFICULT = 6;
constexpr int LUMO_RC_FLAG_STATIC_SCENE = 0;

// Frame type codes (letters "IbGPO???oB").
enum lumo_rc_type_e {
    LUMO_RC_TYPE_I = 0,
    LUMO_RC_TYPE_b = 1,
    LUMO_RC_TYPE_G = 2,
    LUMO_RC_TYPE_P = 3,
    LUMO_RC_TYPE_O = 4,
    LUMO_RC_TYPE_o = 8,
    LUMO_RC_TYPE_B = 9,
};

// Rate control's own fields of a frame record: the plan and what the frame was coded with.
struct lumo_rc_plan_t {
    int32_t i_planned_qp;  // base QP of the plan
    double d_planned_step; // step the frame is planned at (poise included)
    double d_score_target; // model estimates at that step
    int64_t i_bit_target;
    int32_t i_period_base; // on the first frame of a period: its base, frame count and targets
    int32_t i_period_frames;
    int64_t i_period_bits;
    double d_period_score;
    int32_t i_qp;        // frame QP given just before coding
    int32_t i_qp_base;   // base in force then
    uint8_t b_key_table; // an anchor that takes the key tables instead of the ARF tables
};

// The fields of a frame record that rate control reads, named as the encoder's frame record
// names them (structure from the lookahead, statistics from the batch gathering), and its own
// group. The encoder's record takes its place once the lookahead hands frames over.
struct lumo_rc_frame_t {
    int32_t i_poc;         // display number
    int32_t i_poc_idr;     // display distance from the last IDR
    int32_t i_coded_order; // counted from the IDR
    int32_t i_state;       // 0 (or 2) IDR, 1 placed in a mini-GOP
    uint8_t i_type;        // lumo_rc_type_e
    uint8_t i_level;       // 0..6
    uint8_t b_last_gop;
    int64_t i_comp;                         // complexity, in analysis-block cost units
    double d_poise;                         // 0.5..1.5
    int32_t i_boost[LUMO_RC_BOOST_BUCKETS]; // -1 for level-6 frames
    uint8_t i_flags[LUMO_RC_FLAG_BYTES];
    uint8_t b_new_period;
    void *p_fp_entry; // the frame's first-pass entry (lumo_rce_t), when a log is loaded
    lumo_rc_plan_t rc;
};

// The boost of a frame in the bucket of a QP.
inline int lumo_rc_boost_at(const lumo_rc_frame_t *f, int qp)
{
    const int b = qp >> 4;
    return f->i_boost[b < 0 ? 0 : b >= LUMO_RC_BOOST_BUCKETS ? LUMO_RC_BOOST_BUCKETS - 1 : b];
}
inline bool lumo_rc_is_idr(const lumo_rc_frame_t *f)
{
    return f->i_state == 0 || f->i_state == 2;
}
