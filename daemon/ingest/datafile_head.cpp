/* datafile_head.cpp -- header lines of the data file: the configured names
 * and markers, and telling headers from content lines. */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "datafile.h"

// Turns a header line into a name and a line count, and a name into its enum value, with markers
// and names taken from the configuration. datafile_names_init has to fill both tables before a
// lookup can succeed, while the markers are fetched again at each use. parse_new_sec_subsec yields
// the name that get_section or get_subsection then looks up.
const char* G_sect_names[SECT_MAX + 1];
const char* G_subsect_names[SUBSECT_MAX + 1];

void datafile_names_init() {
    for (int s = SECT_VARS; s < SECT_MAX; s++)
        G_sect_names[s] =
            get_config_conststring(QOPT_LEGACY_QD_OPTION, convert_sect_to_qd((T_sections)s));
    for (int s = SUBSECT_C_UPTIME; s < SUBSECT_MAX; s++)
        G_subsect_names[s] =
            get_config_conststring(QOPT_LEGACY_QD_OPTION, convert_subsect_to_qd((T_subsections)s));
}

static const char* legacy(T_qd_varnames id) {
    return get_config_conststring(QOPT_LEGACY_QD_OPTION, id);
}

int parse_content(const char* line) {
    if (!line)
        return QRV_EINVAL;
    if (strstr(line, legacy(QD_SECT_START)) || strstr(line, legacy(QD_SSECT_START)))
        return QRV_EPARSE;
    return 0;
}

/* The count as atoi reads it, except that a number beyond int is taken as
 * the largest int instead of an arbitrary one. */
static long read_count(const char* p) {
    // Text without a number gives 0, and a negative number stays negative for the caller to
    // refuse.
    long n = strtol(p, nullptr, 10);
    if (n > INT_MAX)
        n = INT_MAX;
    return n;
}

int parse_new_sec_subsec(int parse_section, const char* line, char** section_name) {
    if (!line || !section_name || *section_name)
        return QRV_EINVAL;
    const char* start = legacy(parse_section ? QD_SECT_START : QD_SSECT_START);
    const char* end = legacy(parse_section ? QD_SECT_END : QD_SSECT_END);
    const char* sep = legacy(QD_LC_SEP);
    size_t slen = strlen(start);

    // The marker must open the line; the match there also proves that line[slen] still lies within
    // the text.
    if (strstr(line, start) != line || line[slen] != ' ')
        return QRV_EPARSE;
    const char* name = line + slen + 1;
    const char* at = strstr(name, sep);
    // With a 3-byte marker the name starts at offset 4 and the separator may stand at offset 31 at
    // most, so the name has up to 27 bytes and fits buf with its zero byte.
    if (!at || at - line > SECTNAME_BUFSIZE - 1)
        return QRV_EPARSE;
    char buf[SECTNAME_BUFSIZE];
    size_t nlen = (size_t)(at - name);
    memcpy(buf, name, nlen);
    buf[nlen] = '\0';
    long count = read_count(at + strlen(sep));
    // The name is copied only after this last check, so a refused line leaves *section_name NULL.
    // A count of 0 passes, and the caller then has a name to free.
    if (count < 0 || !strstr(at, end))
        return QRV_EPARSE;
    *section_name = quvlib_strdup(buf, nullptr);
    return (int)count;
}

T_sections get_section(const char* str) {
    if (!str)
        return SECT_NONE;
    for (int s = SECT_VARS; s < SECT_MAX; s++)
        if (G_sect_names[s] && strcmp(G_sect_names[s], str) == 0)
            return (T_sections)s;
    return SECT_NONE;
}

T_subsections get_subsection(const char* str) {
    if (!str)
        return SUBSECT_NONE;
    for (int s = SUBSECT_C_UPTIME; s < SUBSECT_MAX; s++)
        if (G_subsect_names[s] && strcmp(G_subsect_names[s], str) == 0)
            return (T_subsections)s;
    return SUBSECT_NONE;
}
