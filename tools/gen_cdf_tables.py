#!/usr/bin/env python3
"""Generates lib/bitstream/cdf_tables.cpp from the AV1 default CDF tables.

Usage: gen_cdf_tables.py ADDITIONAL_TABLES_MD SYMBOLS_MD > lib/bitstream/cdf_tables.cpp

Every `Default_*_Cdf` array of the markdown is read, its dimensions evaluated with the
named constants of the symbols markdown, its values checked (each innermost CDF
non-decreasing, ending in 32768 followed by a 0 counter) and written in the inverse
layout of cdf.h (32768 - v, counter 0) as a flat array. The init functions copy each
table into its lumo_cdf_set_t member; sizes are checked at compile time.
The script is run by hand; the build uses the committed output.
"""
import math
import re
import sys

# Default table -> member of lumo_cdf_set_t; tables with a leading COEFF_CDF_Q_CTXS
# dimension are marked 'coeff' and copied per base-qindex class.
NON_COEFF = {
    'Default_Intra_Frame_Y_Mode_Cdf': 'kf_y_mode',
    'Default_Y_Mode_Cdf': 'y_mode',
    'Default_Uv_Mode_Cfl_Not_Allowed_Cdf': 'uv_mode_cfl_not_allowed',
    'Default_Uv_Mode_Cfl_Allowed_Cdf': 'uv_mode_cfl_allowed',
    'Default_Angle_Delta_Cdf': 'angle_delta',
    'Default_Intrabc_Cdf': 'intrabc',
    'Default_Partition_W8_Cdf': 'partition_w8',
    'Default_Partition_W16_Cdf': 'partition_w16',
    'Default_Partition_W32_Cdf': 'partition_w32',
    'Default_Partition_W64_Cdf': 'partition_w64',
    'Default_Partition_W128_Cdf': 'partition_w128',
    'Default_Tx_8x8_Cdf': 'tx_8x8',
    'Default_Tx_16x16_Cdf': 'tx_16x16',
    'Default_Tx_32x32_Cdf': 'tx_32x32',
    'Default_Tx_64x64_Cdf': 'tx_64x64',
    'Default_Txfm_Split_Cdf': 'txfm_split',
    'Default_Filter_Intra_Mode_Cdf': 'filter_intra_mode',
    'Default_Filter_Intra_Cdf': 'filter_intra',
    'Default_Segment_Id_Cdf': 'segment_id',
    'Default_Segment_Id_Predicted_Cdf': 'segment_id_predicted',
    'Default_New_Mv_Cdf': 'new_mv',
    'Default_Zero_Mv_Cdf': 'zero_mv',
    'Default_Ref_Mv_Cdf': 'ref_mv',
    'Default_Drl_Mode_Cdf': 'drl_mode',
    'Default_Is_Inter_Cdf': 'is_inter',
    'Default_Comp_Mode_Cdf': 'comp_mode',
    'Default_Skip_Mode_Cdf': 'skip_mode',
    'Default_Skip_Cdf': 'skip',
    'Default_Comp_Ref_Cdf': 'comp_ref',
    'Default_Comp_Bwd_Ref_Cdf': 'comp_bwd_ref',
    'Default_Single_Ref_Cdf': 'single_ref',
    'Default_Compound_Mode_Cdf': 'compound_mode',
    'Default_Interp_Filter_Cdf': 'interp_filter',
    'Default_Motion_Mode_Cdf': 'motion_mode',
    'Default_Palette_Y_Size_Cdf': 'palette_y_size',
    'Default_Palette_Uv_Size_Cdf': 'palette_uv_size',
    'Default_Palette_Y_Mode_Cdf': 'palette_y_mode',
    'Default_Palette_Uv_Mode_Cdf': 'palette_uv_mode',
    'Default_Delta_Q_Cdf': 'delta_q',
    'Default_Delta_Lf_Cdf': 'delta_lf',
    'Default_Intra_Tx_Type_Set1_Cdf': 'intra_tx_type_set1',
    'Default_Intra_Tx_Type_Set2_Cdf': 'intra_tx_type_set2',
    'Default_Inter_Tx_Type_Set1_Cdf': 'inter_tx_type_set1',
    'Default_Inter_Tx_Type_Set2_Cdf': 'inter_tx_type_set2',
    'Default_Inter_Tx_Type_Set3_Cdf': 'inter_tx_type_set3',
    'Default_Compound_Idx_Cdf': 'compound_idx',
    'Default_Comp_Group_Idx_Cdf': 'comp_group_idx',
    'Default_Compound_Type_Cdf': 'compound_type',
    'Default_Inter_Intra_Cdf': 'inter_intra',
    'Default_Inter_Intra_Mode_Cdf': 'inter_intra_mode',
    'Default_Wedge_Index_Cdf': 'wedge_index',
    'Default_Wedge_Inter_Intra_Cdf': 'wedge_inter_intra',
    'Default_Use_Obmc_Cdf': 'use_obmc',
    'Default_Comp_Ref_Type_Cdf': 'comp_ref_type',
    'Default_Uni_Comp_Ref_Cdf': 'uni_comp_ref',
    'Default_Cfl_Sign_Cdf': 'cfl_sign',
    'Default_Cfl_Alpha_Cdf': 'cfl_alpha',
    'Default_Use_Wiener_Cdf': 'use_wiener',
    'Default_Use_Sgrproj_Cdf': 'use_sgrproj',
    'Default_Restoration_Type_Cdf': 'restoration_type',
}
for n in range(2, 9):
    NON_COEFF['Default_Palette_Size_%d_Y_Color_Cdf' % n] = 'palette_size_%d_y_color' % n
    NON_COEFF['Default_Palette_Size_%d_Uv_Color_Cdf' % n] = 'palette_size_%d_uv_color' % n

COEFF = {
    'Default_Txb_Skip_Cdf': 'txb_skip',
    'Default_Eob_Pt_16_Cdf': 'eob_pt_16',
    'Default_Eob_Pt_32_Cdf': 'eob_pt_32',
    'Default_Eob_Pt_64_Cdf': 'eob_pt_64',
    'Default_Eob_Pt_128_Cdf': 'eob_pt_128',
    'Default_Eob_Pt_256_Cdf': 'eob_pt_256',
    'Default_Eob_Pt_512_Cdf': 'eob_pt_512',
    'Default_Eob_Pt_1024_Cdf': 'eob_pt_1024',
    'Default_Eob_Extra_Cdf': 'eob_extra',
    'Default_Dc_Sign_Cdf': 'dc_sign',
    'Default_Coeff_Base_Eob_Cdf': 'coeff_base_eob',
    'Default_Coeff_Base_Cdf': 'coeff_base',
    'Default_Coeff_Br_Cdf': 'coeff_br',
}

# Motion-vector tables are copied into both MV contexts; per-component tables either
# carry the component as their first dimension ('comp') or are shared ('shared').
MV = {
    'Default_Mv_Joint_Cdf': ('joint', None),
    'Default_Mv_Class_Cdf': ('classes', 'comp'),
    'Default_Mv_Class0_Fr_Cdf': ('class0_fr', 'comp'),
    'Default_Mv_Fr_Cdf': ('fr', 'comp'),
    'Default_Mv_Sign_Cdf': ('sign', 'shared'),
    'Default_Mv_Class0_Bit_Cdf': ('class0_bit', 'shared'),
    'Default_Mv_Class0_Hp_Cdf': ('class0_hp', 'shared'),
    'Default_Mv_Bit_Cdf': ('bits', 'shared'),
    'Default_Mv_Hp_Cdf': ('hp', 'shared'),
}

EXTRA_CONSTANTS = {'RESTORE_SWITCHABLE': 3}


def read_constants(symbols_md):
    consts = dict(EXTRA_CONSTANTS)
    for line in open(symbols_md, encoding='utf-8'):
        m = re.match(r'^\|\s*`([A-Z][A-Z0-9_]*)`\s*\|\s*(-?\d+)\s*\|', line)
        if m:
            consts[m.group(1)] = int(m.group(2))
    return consts


def eval_dim(expr, consts):
    expr = expr.strip()
    if not re.fullmatch(r'[A-Z0-9_+\-*() ]+', expr):
        sys.exit('bad dimension expression: %r' % expr)
    names = re.findall(r'[A-Z_][A-Z0-9_]*', expr)
    for n in names:
        if n not in consts:
            sys.exit('unknown constant %s' % n)
    return int(eval(expr, {'__builtins__': {}}, consts))


def eval_value(expr):
    # Entries are numbers or products such as 128 * 128.
    expr = expr.strip()
    if not re.fullmatch(r'[0-9+\-* ]+', expr):
        sys.exit('bad table value: %r' % expr)
    return int(eval(expr, {'__builtins__': {}}, {}))


def read_tables(tables_md, consts):
    text = open(tables_md, encoding='utf-8').read()
    tables = {}
    # Tables sit in fenced code blocks, one or several per block: NAME[dims] = { values }
    code = ''.join(re.findall(r'^~+ *c *\n(.*?)^~+ *$', text, re.S | re.M))
    for m in re.finditer(r'(Default_[A-Za-z0-9_]+_Cdf)((?:\s*\[[^\]]*\])+)\s*=\s*\{', code):
        name, dims_text = m.group(1), m.group(2)
        depth, pos = 1, m.end()
        while depth:
            if pos >= len(code):
                sys.exit('%s: unterminated initialiser' % name)
            depth += {'{': 1, '}': -1}.get(code[pos], 0)
            pos += 1
        body = code[m.end():pos - 1]
        dims = [eval_dim(d, consts) for d in re.findall(r'\[([^\]]*)\]', dims_text)]
        values = [eval_value(v) for v in body.replace('{', ',').replace('}', ',').split(',') if v.strip()]
        if len(values) != math.prod(dims):
            sys.exit('%s: %d values for dimensions %s' % (name, len(values), dims))
        inner = dims[-1]
        for k in range(0, len(values), inner):
            row = values[k:k + inner]
            if row[-1] != 0 or row[-2] != 32768 or any(a > b for a, b in zip(row, row[1:-1])):
                sys.exit('%s: malformed CDF at row %d: %s' % (name, k // inner, row))
        if name in tables:
            sys.exit('%s defined twice' % name)
        tables[name] = (dims, values)
    return tables


def inverse(values, inner):
    out = []
    for k in range(0, len(values), inner):
        row = values[k:k + inner]
        out += [32768 - v for v in row[:-1]] + [0]
    return out


def emit_array(name, dims, values):
    ident = 'k' + ''.join(p.capitalize() for p in name.split('_')[1:-1])
    inv = inverse(values, dims[-1])
    lines = ['// %s%s' % (name, ''.join('[%d]' % d for d in dims)),
             'constexpr uint16_t %s[%d] = {' % (ident, len(inv))]
    step = dims[-1]
    for k in range(0, len(inv), step):
        lines.append('    ' + ', '.join(str(v) for v in inv[k:k + step]) + ',')
    lines.append('};')
    return ident, '\n'.join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    consts = read_constants(sys.argv[2])
    tables = read_tables(sys.argv[1], consts)
    known = set(NON_COEFF) | set(COEFF) | set(MV)
    missing = known - set(tables)
    extra = set(tables) - known
    if missing or extra:
        sys.exit('tables missing: %s; tables not mapped: %s' % (sorted(missing), sorted(extra)))

    out = []
    out.append('// AV1 default CDF tables in the inverse layout of cdf.h and the functions that load them.')
    out.append('// Generated by tools/gen_cdf_tables.py from the AV1 default CDF tables; do not edit.')
    out.append('#include "bitstream/cdf.h"')
    out.append('')
    out.append('#include <cstddef>')
    out.append('#include <cstring>')
    out.append('')
    out.append('namespace {')
    out.append('')
    idents = {}
    for name in tables:
        dims, values = tables[name]
        ident, code = emit_array(name, dims, values)
        idents[name] = ident
        out.append(code)
        out.append('')
    out.append('// Copies a whole default table into a member of the same size.')
    out.append('template <typename D, size_t N>')
    out.append('void put(D &dst, const uint16_t (&src)[N])')
    out.append('{')
    out.append('    static_assert(sizeof(D) == sizeof(src), "default table and member differ in size");')
    out.append('    memcpy(&dst, src, sizeof(src));')
    out.append('}')
    out.append('')
    out.append('// Copies slice i of a table made of k equal slices.')
    out.append('template <int K, typename D, size_t N>')
    out.append('void put_slice(D &dst, const uint16_t (&src)[N], int i)')
    out.append('{')
    out.append('    static_assert(sizeof(D) * K == sizeof(src), "default table and member differ in size");')
    out.append('    memcpy(&dst, src + i * (N / K), sizeof(D));')
    out.append('}')
    out.append('')
    out.append('} // namespace')
    out.append('')
    out.append('void lumo_cdf_init_non_coeff(lumo_cdf_set_t *s)')
    out.append('{')
    for name, member in NON_COEFF.items():
        out.append('    put(s->%s, %s);' % (member, idents[name]))
    out.append('    for (int i = 0; i < LUMO_CDF_FRAME_LF_COUNT; i++)')
    out.append('        put(s->delta_lf_multi[i], %s);' % idents['Default_Delta_Lf_Cdf'])
    out.append('    for (int ctx = 0; ctx < LUMO_CDF_MV_CONTEXTS; ctx++) {')
    out.append('        lumo_mv_cdf_t &mv = s->mv[ctx];')
    for name, (member, kind) in MV.items():
        if kind is None:
            out.append('        put(mv.%s, %s);' % (member, idents[name]))
    out.append('        for (int comp = 0; comp < 2; comp++) {')
    for name, (member, kind) in MV.items():
        if kind == 'comp':
            out.append('            put_slice<2>(mv.comp[comp].%s, %s, comp);' % (member, idents[name]))
        elif kind == 'shared':
            out.append('            put(mv.comp[comp].%s, %s);' % (member, idents[name]))
    out.append('        }')
    out.append('    }')
    out.append('}')
    out.append('')
    out.append('void lumo_cdf_init_coeff(lumo_cdf_set_t *s, int base_qindex)')
    out.append('{')
    out.append('    const int q = lumo_cdf_coeff_qctx(base_qindex);')
    for name, member in COEFF.items():
        out.append('    put_slice<LUMO_CDF_COEFF_Q_CTXS>(s->%s, %s, q);' % (member, idents[name]))
    out.append('}')
    print('\n'.join(out))


if __name__ == '__main__':
    main()
