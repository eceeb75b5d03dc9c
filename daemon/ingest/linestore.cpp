/* linestore.cpp -- the line store: a heap array of items with a separate
 * count, grown geometrically; and the joining of raw lines. */
#include <bit>
#include <cstring>

#include "datafile.h"

/* Items allocated for a store of count items: a store is only ever grown
 * here, so its size follows from its count. */
static size_t capacity(int count) {
    if (count <= 0)
        return 0;
    // Rounds up to a power of two, with 16 as the least: 5 gives 16, 17 gives 32.
    size_t c = std::bit_ceil((size_t)count);
    return c < 16 ? 16 : c;
}

// Compares the capacities that follow from the old and the new count and reallocates only when
// they differ: going from 15 to 16 items returns the same array, going from 16 to 17 asks for 32.
// The array may move, so the caller must go on with the returned pointer.
T_parsed_line* linestore_grow(T_parsed_line* linestore, int count, int add) {
    size_t have = capacity(count), need = capacity(count + add);
    if (need == have)
        return linestore;
    return (T_parsed_line*)quvlib_realloc(linestore, have * sizeof *linestore,
                                          need * sizeof *linestore, nullptr, 0);
}

T_parsed_line* linestore_addline(T_parsed_line* linestore, int* stored_lines,
                                 T_parsed_line* newline) {
    // An empty store is a NULL pointer with a count of 0. One without the other is refused, since
    // the capacity derived from the count would then be wrong.
    if (!stored_lines || !newline || (!linestore) != (*stored_lines == 0))
        return nullptr;
    linestore = linestore_grow(linestore, *stored_lines, 1);
    linestore[(*stored_lines)++] = *newline;
    return linestore;
}

static void free_value(T_var_value* v) {
    if (v->type == TVT_STR && !(v->flags & VFLAG_STATIC))
        quvlib_free(v->str, nullptr);
}

void linestore_free(T_parsed_line* linestore, int stored_lines) {
    if (!linestore)
        return;
    for (int i = 0; i < stored_lines; i++) {
        quvlib_free(linestore[i].key, nullptr);
        free_value(&linestore[i].value);
        free_value(&linestore[i].gen_content);
    }
    quvlib_free(linestore, nullptr);
}

char* join_lines(int first_line, int num_lines, const char** linebuff, int remove_newlines,
                 int add_missing_newlines) {
    if (!linebuff || first_line < 0)
        return nullptr;
    // One byte for the closing zero and, per line, one for a line feed that may be added.
    size_t total = 1;
    int n = 0;
    for (; n < num_lines && linebuff[first_line + n]; n++)
        total += strlen(linebuff[first_line + n]) + 1;
    char* out = quvlib_alloc(total, nullptr);
    char* o = out;
    for (int i = 0; i < n; i++) {
        const char* l = linebuff[first_line + i];
        size_t len = strlen(l);
        int has_nl = len > 0 && l[len - 1] == '\n';
        // With both flags set the line feed is dropped here and put back below.
        if (remove_newlines && has_nl) {
            len--;
            has_nl = 0;
        }
        memcpy(o, l, len);
        o += len;
        if (add_missing_newlines && !has_nl)
            *o++ = '\n';
    }
    *o = '\0';
    return out;
}

int value_is_number(const T_var_value* v) {
    return v->type == TVT_NUM || v->type == TVT_LONG || v->type == TVT_ULONG || v->type == TVT_FLO;
}

double value_as_double(const T_var_value* v) {
    T_var_value f{};
    f.type = TVT_FLO;
    convert_var_value(&f, v, 0, 0, 0, 0);
    return f.real;
}

char* body_value_text(const char* body, int offset) {
    const char* l = body;
    // Offset 0 stays on the first line and offset 2 passes two line feeds; a body with fewer
    // leaves l NULL.
    for (int i = 0; i < offset && l; i++) {
        l = strchr(l, '\n');
        if (l)
            l++;
    }
    if (!l || offset < 0)
        return nullptr;
    size_t n = strcspn(l, "\n");
    char* line = quvlib_alloc(n + 1, nullptr);
    memcpy(line, l, n);
    char key[65];
    T_var_value v{};
    char* out = nullptr;
    // The value has to be a duplicate because line is freed below; it then belongs to the caller.
    if (parse_keyval(nullptr, line, nullptr, key, sizeof key, nullptr, &v, nullptr, 0,
                     PF_ALLWAYSSTRING | PF_FILLBYSTRINGS | PF_STR_DUPLICATE) == 0 &&
        v.type == TVT_STR)
        out = v.str;
    quvlib_free(line, nullptr);
    return out;
}
