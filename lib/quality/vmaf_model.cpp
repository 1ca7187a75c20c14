// VMAF model: prediction, the built-in models and the model-file reader.
#include "quality/vmaf_model.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/mem.h"

// Generated from the model files (vmaf_model_tables.cpp).
extern const double lumo_vmaf_builtin_head[LUMO_VMAF_MODEL_COUNT][16];
// Row i of this table holds i_sv_count[i] support vectors of 7 doubles each, the layout that
// lumo_vmaf_model_predict walks through p_sv.
extern const int lumo_vmaf_builtin_sv_count[LUMO_VMAF_MODEL_COUNT];
extern const double *const lumo_vmaf_builtin_sv[LUMO_VMAF_MODEL_COUNT];

namespace {

// The cap is applied twice: lumo_vmaf_model_read reads at most one byte past it, and
// lumo_vmaf_model_parse rejects longer text before it allocates any nodes.
constexpr size_t kMaxFile = 16 << 20; // model files are some 20 KB
// parse_value checks this limit, and every array or object adds one level, so the depth of
// recursion on hostile input stays bounded.
constexpr int kMaxDepth = 64;
// Upper bound on total_sv that parse_svm accepts, which caps the row allocation at 7 doubles times
// this count.
constexpr int kMaxSv = 100000;

// ---- A small bounded JSON reader: values become nodes of one array, linked as a tree. ----

enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Each parsed value takes one slot, and siblings are linked through next in source order. A string
// keeps only its raw span in the text, with escapes undecoded until decode_string runs.
struct Node {
    int kind;
    int next;        // next sibling, -1 at the end
    int child;       // first child of an array or object, -1 when empty
    int key;         // object members: the node index of the key string, else -1
    size_t off, len; // string: raw text between the quotes
    double num;
};

// A cursor over s[0..n) with a node array preallocated to cap entries. err holds the static
// message of the first failure, and every function signals that failure by returning -1.
struct Parser {
    const char *s;
    size_t n, pos;
    Node *nodes;
    int count, cap;
    const char *err;
};

// Only JSON's four whitespace characters are skipped.
void skip_ws(Parser *p)
{
    while (p->pos < p->n &&
           (p->s[p->pos] == ' ' || p->s[p->pos] == '\t' || p->s[p->pos] == '\n' || p->s[p->pos] == '\r'))
        p->pos++;
}

// Returns the new index, or -1 with err set when the capacity is used up. The reset leaves next,
// child and key at -1.
int new_node(Parser *p, int kind)
{
    if (p->count >= p->cap) {
        p->err = "too many values";
        return -1;
    }
    Node *nd = &p->nodes[p->count];
    *nd = Node{kind, -1, -1, -1, 0, 0, 0};
    return p->count++;
}

int parse_value(Parser *p, int depth);

// Records the raw span between the quotes. A backslash makes the loop skip the character after it,
// so for the text "a\"b" the span is the four characters a\"b and the escaped quote does not end
// the string.
int parse_string(Parser *p)
{
    if (p->pos >= p->n || p->s[p->pos] != '"') {
        p->err = "string expected";
        return -1;
    }
    const size_t start = ++p->pos;
    while (p->pos < p->n && p->s[p->pos] != '"') {
        // JSON forbids raw control characters inside strings.
        if ((unsigned char)p->s[p->pos] < 0x20) {
            p->err = "control character in a string";
            return -1;
        }
        if (p->s[p->pos] == '\\') {
            p->pos++;
            // A backslash as the last byte of the text ends the loop and is reported as an
            // unterminated string.
            if (p->pos >= p->n)
                break;
        }
        p->pos++;
    }
    if (p->pos >= p->n) {
        p->err = "unterminated string";
        return -1;
    }
    const int id = new_node(p, kString);
    if (id < 0)
        return -1;
    p->nodes[id].off = start;
    p->nodes[id].len = p->pos - start;
    // Steps past the closing quote only after the length is recorded.
    p->pos++;
    return id;
}

// Copies a run of number characters (at most 63) and leaves the validation to strtod. If strtod
// stops early, as on "1-2", *end is non-zero and the number is refused. An overflow to infinity
// fails isfinite.
int parse_number(Parser *p)
{
    char buf[64];
    size_t k = 0;
    while (p->pos < p->n && k + 1 < sizeof buf && strchr("+-0123456789.eE", p->s[p->pos]))
        buf[k++] = p->s[p->pos++];
    buf[k] = 0;
    char *end;
    const double v = strtod(buf, &end);
    if (k == 0 || *end || !std::isfinite(v)) {
        p->err = "bad number";
        return -1;
    }
    const int id = new_node(p, kNumber);
    if (id >= 0)
        p->nodes[id].num = v;
    return id;
}

// The length check keeps memcmp inside the text. The character after the word is not examined, so
// "trueX" matches and the caller then fails on the X.
bool literal(Parser *p, const char *word)
{
    const size_t l = strlen(word);
    if (p->n - p->pos < l || memcmp(p->s + p->pos, word, l))
        return false;
    p->pos += l;
    return true;
}

// Members or elements up to the closing bracket; `object` reads "key": before each value.
int parse_list(Parser *p, int depth, bool object)
{
    // The container node is allocated before its children, so a parent's index is always lower
    // than the indices of its members.
    const int id = new_node(p, object ? kObject : kArray);
    if (id < 0)
        return -1;
    const char close = object ? '}' : ']';
    // Steps over the opening bracket, which parse_value has already seen.
    p->pos++;
    skip_ws(p);
    // An empty container returns with child still -1.
    if (p->pos < p->n && p->s[p->pos] == close) {
        p->pos++;
        return id;
    }
    int last = -1;
    for (;;) {
        skip_ws(p);
        int key = -1;
        if (object) {
            key = parse_string(p);
            if (key < 0)
                return -1;
            skip_ws(p);
            if (p->pos >= p->n || p->s[p->pos] != ':') {
                p->err = "':' expected";
                return -1;
            }
            p->pos++;
        }
        // depth + 1 makes each nested container count toward kMaxDepth.
        const int v = parse_value(p, depth + 1);
        if (v < 0)
            return -1;
        // key stays -1 for array elements. Object members point at their key's string node.
        p->nodes[v].key = key;
        // The first value becomes the child and later ones are appended through last, which keeps
        // source order for member and numbers.
        if (last < 0)
            p->nodes[id].child = v;
        else
            p->nodes[last].next = v;
        last = v;
        skip_ws(p);
        // After a comma the loop requires another value, so "[1,]" fails when parse_value meets
        // the ']'.
        if (p->pos < p->n && p->s[p->pos] == ',') {
            p->pos++;
            continue;
        }
        if (p->pos < p->n && p->s[p->pos] == close) {
            p->pos++;
            return id;
        }
        p->err = object ? "',' or '}' expected" : "',' or ']' expected";
        return -1;
    }
}

int parse_value(Parser *p, int depth)
{
    if (depth > kMaxDepth) {
        p->err = "nested too deeply";
        return -1;
    }
    skip_ws(p);
    if (p->pos >= p->n) {
        p->err = "unexpected end";
        return -1;
    }
    const char c = p->s[p->pos];
    if (c == '{' || c == '[')
        return parse_list(p, depth, c == '{');
    if (c == '"')
        return parse_string(p);
    if (c == '-' || (c >= '0' && c <= '9'))
        return parse_number(p);
    // Booleans store no value. parse_model never reads one.
    if (literal(p, "true") || literal(p, "false"))
        return new_node(p, kBool);
    if (literal(p, "null"))
        return new_node(p, kNull);
    p->err = "unexpected character";
    return -1;
}

// Compares the raw, undecoded text exactly, so a key that uses an escape does not match its plain
// spelling. Nodes that are not strings never match.
bool str_is(const Parser *p, int id, const char *want)
{
    const Node &nd = p->nodes[id];
    return nd.kind == kString && nd.len == strlen(want) && !memcmp(p->s + nd.off, want, nd.len);
}

// A substring search on the raw text. A feature name matches as long as it contains the wanted
// word anywhere, such as a longer name with a prefix and a suffix.
bool str_has(const Parser *p, int id, const char *want)
{
    const Node &nd = p->nodes[id];
    const size_t l = strlen(want);
    if (nd.kind != kString)
        return false;
    for (size_t i = 0; i + l <= nd.len; i++)
        if (!memcmp(p->s + nd.off + i, want, l))
            return true;
    return false;
}

// A linear scan over the members. With duplicate keys the first one wins. -1 comes back for a
// missing key or for an obj that is not an object.
int member(const Parser *p, int obj, const char *key)
{
    if (obj < 0 || p->nodes[obj].kind != kObject)
        return -1;
    for (int c = p->nodes[obj].child; c >= 0; c = p->nodes[c].next)
        if (str_is(p, p->nodes[c].key, key))
            return c;
    return -1;
}

// Reads an array of exactly n numbers.
bool numbers(const Parser *p, int arr, double *out, int n)
{
    if (arr < 0 || p->nodes[arr].kind != kArray)
        return false;
    int k = 0;
    for (int c = p->nodes[arr].child; c >= 0; c = p->nodes[c].next) {
        if (k == n || p->nodes[c].kind != kNumber)
            return false;
        out[k++] = p->nodes[c].num;
    }
    return k == n;
}

// Decodes a string value's escapes into dst (lumo_malloc'd, NUL-terminated); nullptr on a bad
// escape. \u escapes outside ASCII are refused: a model text is plain ASCII.
char *decode_string(const Parser *p, int id)
{
    // Decoding never makes the text longer, so len + 1 bytes always hold the result and its NUL.
    const Node &nd = p->nodes[id];
    char *d = (char *)lumo_malloc(nd.len + 1);
    if (!d)
        return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < nd.len; i++) {
        char c = p->s[nd.off + i];
        if (c == '\\') {
            // parse_string never leaves a lone backslash at the end of a span, so the index after
            // it stays inside the span.
            c = p->s[nd.off + ++i];
            switch (c) {
            case 'n':
                c = '\n';
                break;
            case 't':
                c = '\t';
                break;
            case 'r':
                c = '\r';
                break;
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case '"':
            case '\\':
            case '/':
                break;
            case 'u': {
                // Four hex digits must follow the u inside the span.
                if (i + 4 >= nd.len) {
                    lumo_free(d);
                    return nullptr;
                }
                char hex[5] = {p->s[nd.off + i + 1], p->s[nd.off + i + 2], p->s[nd.off + i + 3],
                               p->s[nd.off + i + 4], 0};
                char *end;
                const long v = strtol(hex, &end, 16);
                if (*end || v <= 0 || v > 0x7F) {
                    lumo_free(d);
                    return nullptr;
                }
                c = (char)v;
                // Skips the four digits. The loop's own i++ then steps past the last one.
                i += 4;
                break;
            }
            default:
                lumo_free(d);
                return nullptr;
            }
        }
        d[k++] = c;
    }
    d[k] = 0;
    return d;
}

// ---- The libsvm model text. ----

// Next line of text (without its line feed); false at the end.
bool next_line(char **cur, char **line)
{
    // Splits the text in place by overwriting each line feed with a NUL, so the text must be
    // writable and NUL-terminated. A trailing \r stays in the line for the callers to skip.
    if (!**cur)
        return false;
    *line = *cur;
    char *e = strchr(*cur, '\n');
    if (e) {
        *e = 0;
        *cur = e + 1;
    } else {
        *cur += strlen(*cur);
    }
    return true;
}

// Trailing spaces and \r are allowed and any other trailing character is refused. errno catches
// values out of the range of double.
bool parse_double(const char *t, double *v)
{
    char *end;
    errno = 0;
    *v = strtod(t, &end);
    while (*end == ' ' || *end == '\r')
        end++;
    return end != t && !*end && errno == 0 && std::isfinite(*v);
}

// Reads one support-vector line "alpha k:v ..." into row (coefficient, six features).
bool parse_sv(char *line, double *row)
{
    // Features that a line omits stay 0, as the sparse libsvm format implies.
    memset(row, 0, sizeof(double) * 7);
    char *save = nullptr;
    char *tok = strtok_r(line, " \r", &save);
    if (!tok || !parse_double(tok, &row[0]))
        return false;
    int last = 0;
    while ((tok = strtok_r(nullptr, " \r", &save))) {
        char *colon = strchr(tok, ':');
        if (!colon)
            return false;
        *colon = 0;
        char *end;
        const long idx = strtol(tok, &end, 10);
        // Indices must rise strictly and lie in 1..6, which refuses duplicates and keeps the write
        // inside the 7 slots. For example "0.5 1:0.2 3:0.9" gives {0.5, 0.2, 0, 0.9, 0, 0, 0}.
        if (*end || idx <= last || idx > LUMO_VMAF_FEATURES || !parse_double(colon + 1, &row[idx]))
            return false;
        last = (int)idx;
    }
    return true;
}

// Reads "key value" header lines up to the line "SV", then exactly total_sv non-blank
// support-vector lines.
const char *parse_svm(lumo_vmaf_model_t *m, char *text)
{
    char *cur = text, *line;
    bool rbf = false, have_gamma = false, have_rho = false, sv = false;
    long total = -1;
    while (!sv && next_line(&cur, &line)) {
        // The key ends at the first space and val points at the rest of the line.
        char *val = strchr(line, ' ');
        if (val)
            *val++ = 0;
        // Header keys it does not know are ignored, but any line without a value other than "SV"
        // is refused.
        if (!strcmp(line, "SV"))
            sv = true;
        else if (!val)
            return "malformed model header line";
        else if (!strcmp(line, "kernel_type"))
            rbf = !strncmp(val, "rbf", 3);
        else if (!strcmp(line, "gamma"))
            have_gamma = parse_double(val, &m->d_gamma) && m->d_gamma > 0;
        else if (!strcmp(line, "rho"))
            have_rho = parse_double(val, &m->d_rho);
        else if (!strcmp(line, "total_sv")) {
            char *end;
            total = strtol(val, &end, 10);
            // A trailing \r after the count is accepted and any other trailing character is
            // refused.
            if (*end && *end != '\r')
                total = -1;
        }
    }
    if (!sv || !rbf || !have_gamma || !have_rho || total < 1 || total > kMaxSv)
        return "model text lacks an rbf kernel, gamma, rho, total_sv or SV";
    // With total at most kMaxSv, this is at most 5.6 million doubles.
    double *rows = (double *)lumo_malloc(sizeof(double) * 7 * (size_t)total);
    if (!rows)
        return "out of memory";
    // Ownership is set before any row is read. On a later error lumo_vmaf_model_parse frees the
    // model, which releases the rows.
    m->p_owned = rows;
    long count = 0;
    while (next_line(&cur, &line)) {
        // Lines holding only spaces or \r are skipped, such as the empty piece after a final line
        // feed.
        if (!line[strspn(line, " \r")])
            continue;
        // The count == total test stops the parser from writing past the allocation when there are
        // extra lines.
        if (count == total || !parse_sv(line, rows + 7 * count))
            return "bad support-vector line";
        count++;
    }
    if (count != total)
        return "support-vector count differs from total_sv";
    // i_sv and p_sv are set only on success, so a failed parse never exposes partly read rows as a
    // model.
    m->i_sv = (int)total;
    m->p_sv = rows;
    return nullptr;
}

const char *parse_model(lumo_vmaf_model_t *m, Parser *p, int root)
{
    static const char *const kNames[LUMO_VMAF_FEATURES] = {"adm2",       "motion2",    "vif_scale0",
                                                           "vif_scale1", "vif_scale2", "vif_scale3"};
    const int md = member(p, root, "model_dict");
    if (md < 0)
        return "no model_dict";
    // Both fields are optional, but when present they must name exactly these kinds.
    const int type = member(p, md, "model_type"), norm = member(p, md, "norm_type");
    if (type >= 0 && !str_is(p, type, "LIBSVMNUSVR"))
        return "model_type is not LIBSVMNUSVR";
    if (norm >= 0 && !str_is(p, norm, "linear_rescale"))
        return "norm_type is not linear_rescale";
    const int names = member(p, md, "feature_names");
    int k = 0;
    if (names < 0 || p->nodes[names].kind != kArray)
        return "no feature_names";
    // Exactly six names are required, and the k-th must contain the k-th expected word. Predict
    // relies on this feature order.
    for (int c = p->nodes[names].child; c >= 0; c = p->nodes[c].next, k++)
        if (k == LUMO_VMAF_FEATURES || !str_has(p, c, kNames[k]))
            return "feature_names are not adm2, motion2, vif_scale0..3";
    if (k != LUMO_VMAF_FEATURES)
        return "feature_names are not adm2, motion2, vif_scale0..3";
    if (!numbers(p, member(p, md, "slopes"), m->d_slope, 7) ||
        !numbers(p, member(p, md, "intercepts"), m->d_intercept, 7))
        return "slopes or intercepts are not 7 numbers";
    // The output slope is the divisor in lumo_vmaf_model_predict.
    if (m->d_slope[0] == 0)
        return "output slope is 0";
    // Without score_clip the score range is 0..100.
    m->d_clip[0] = 0;
    m->d_clip[1] = 100;
    const int clip = member(p, md, "score_clip");
    // When present, score_clip must hold two numbers with the lower bound at most the upper.
    if (clip >= 0 && (!numbers(p, clip, m->d_clip, 2) || m->d_clip[0] > m->d_clip[1]))
        return "score_clip is not a range";
    const int text = member(p, md, "model");
    if (text < 0 || p->nodes[text].kind != kString)
        return "no model text";
    char *t = decode_string(p, text);
    if (!t)
        return "bad escape in the model text";
    // parse_svm copies numbers into its own rows, so the decoded text can be freed right after.
    const char *e = parse_svm(m, t);
    lumo_free(t);
    return e;
}

} // namespace

// The head row holds 7 slopes, then 7 intercepts, then gamma and rho. p_owned stays null because
// the rows belong to the table.
int lumo_vmaf_model_builtin(lumo_vmaf_model_t *m, int i_model)
{
    memset(m, 0, sizeof *m);
    if (i_model < 0 || i_model >= LUMO_VMAF_MODEL_COUNT)
        return -1;
    const double *h = lumo_vmaf_builtin_head[i_model];
    memcpy(m->d_slope, h, sizeof m->d_slope);
    memcpy(m->d_intercept, h + 7, sizeof m->d_intercept);
    m->d_gamma = h[14];
    m->d_rho = h[15];
    m->d_clip[0] = 0;
    m->d_clip[1] = 100;
    m->i_sv = lumo_vmaf_builtin_sv_count[i_model];
    m->p_sv = lumo_vmaf_builtin_sv[i_model];
    return 0;
}

int lumo_vmaf_model_parse(lumo_vmaf_model_t *m, const char *text, size_t n, char *err, size_t err_size)
{
    memset(m, 0, sizeof *m);
    const char *e = nullptr;
    Parser p{text, n, 0, nullptr, 0, 0, nullptr};
    if (n > kMaxFile)
        e = "file too large";
    else {
        // Every value takes at least one byte of text.
        p.cap = (int)n + 1;
        p.nodes = (Node *)lumo_malloc(sizeof(Node) * (size_t)p.cap);
        if (!p.nodes)
            e = "out of memory";
    }
    if (!e) {
        const int root = parse_value(&p, 0);
        // Whitespace after the root value is allowed.
        skip_ws(&p);
        if (root < 0)
            e = p.err;
        else if (p.pos != n)
            e = "text after the JSON value";
        else
            e = parse_model(m, &p, root);
    }
    // The node array is freed on every path. Nothing in m points into it.
    lumo_free(p.nodes);
    if (e) {
        snprintf(err, err_size, "%s", e);
        // On any error the model is released and zeroed, so the caller never sees a partly filled
        // model.
        lumo_vmaf_model_free(m);
        return -1;
    }
    return 0;
}

int lumo_vmaf_model_read(lumo_vmaf_model_t *m, const char *path)
{
    memset(m, 0, sizeof *m);
    FILE *f = fopen(path, "rb");
    if (!f) {
        lumo_log(stderr, "VMAF model %s: %s\n", path, strerror(errno));
        return -1;
    }
    // Reading one byte more than the limit makes an oversized file arrive with n > kMaxFile, so
    // parse reports "file too large" instead of accepting truncated text.
    char *buf = (char *)lumo_malloc(kMaxFile + 1);
    // When the allocation failed, nothing is read and the error is reported below.
    const size_t n = buf ? fread(buf, 1, kMaxFile + 1, f) : 0;
    const bool bad_read = ferror(f);
    fclose(f);
    char err[128];
    int r = -1;
    if (!buf)
        snprintf(err, sizeof err, "out of memory");
    else if (bad_read)
        snprintf(err, sizeof err, "read error");
    else
        r = lumo_vmaf_model_parse(m, buf, n, err, sizeof err);
    lumo_free(buf);
    if (r < 0)
        lumo_log(stderr, "VMAF model %s: %s\n", path, err);
    return r;
}

void lumo_vmaf_model_free(lumo_vmaf_model_t *m)
{
    lumo_free(m->p_owned);
    // Zeroing leaves p_sv no longer pointing at the released rows.
    memset(m, 0, sizeof *m);
}

// Feature k is normalised with slope[k+1] and intercept[k+1]. r is the sum of alpha * exp(-gamma *
// |xn - sv|²) minus rho, and the score inverts the output transform: with intercept[0] = -0.3,
// slope[0] = 0.01 and r = 0.6, the score is (0.6 + 0.3) / 0.01 = 90.
double lumo_vmaf_model_predict(const lumo_vmaf_model_t *m, const double x[LUMO_VMAF_FEATURES], double *raw)
{
    double xn[LUMO_VMAF_FEATURES];
    for (int k = 0; k < LUMO_VMAF_FEATURES; k++)
        xn[k] = m->d_slope[k + 1] * x[k] + m->d_intercept[k + 1];
    double r = 0;
    for (int i = 0; i < m->i_sv; i++) {
        // Each row holds the coefficient and then the six normalised features.
        const double *sv = m->p_sv + 7 * i;
        double d2 = 0;
        for (int k = 0; k < LUMO_VMAF_FEATURES; k++) {
            const double d = xn[k] - sv[k + 1];
            d2 += d * d;
        }
        r += sv[0] * std::exp(-m->d_gamma * d2);
    }
    r -= m->d_rho;
    const double score = (r - m->d_intercept[0]) / m->d_slope[0];
    if (raw)
        *raw = score;
    // A raw score of 102 with the default range returns 100, and *raw keeps 102.
    return score < m->d_clip[0] ? m->d_clip[0] : (score > m->d_clip[1] ? m->d_clip[1] : score);
}
