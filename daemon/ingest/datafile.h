/* datafile.h -- the data file agents and the daemon exchange: header lines
 * of sections and subsections, the line store that holds a parsed or
 * generated file, and the reader of a received file. */
#pragma once

#include <cstddef>

#include "taviklib.h"

/* Kind of a line-store item. */
enum T_data_content : int {
    TDC_UNDETERMINED = 0,
    TDC_UNKNOWN = 1, /* an item the writer could not fill */
    TDC_SECTION = 2,
    TDC_SUBSECTION = 3,
    TDC_KEYVAL = 4,
    TDC_TEXT = 5,
};

/* One line-store item. Of a received file: lptr_po is the 1-based line
 * number; key is a copy of a header's name or of a KEY=value key (NULL for a
 * text line); value is a header's TVT_NUM count or the parsed value. The
 * store owns key and every TVT_STR text not flagged VFLAG_STATIC (those
 * point into the raw lines). gen_content is not used. */
struct T_parsed_line {
    T_data_content type;
    int lptr_po;
    T_sections sect;
    T_subsections subsect; /* SUBSECT_NONE for section-level lines and section headers */
    char* key;
    T_var_value gen_content;
    T_var_value value;
};

/* Wire names by T_sections 1..6 and T_subsections 1..14; NULL until loaded. */
extern const char* G_sect_names[SECT_MAX + 1];
extern const char* G_subsect_names[SUBSECT_MAX + 1];
/* Takes the names from their legacy variables; the start-up has checked them. */
void datafile_names_init();

/* Start marker, blank and name take at most this many bytes of a header. */
#define SECTNAME_BUFSIZE 32
/* Device text in a log line is cut to this size, control bytes escaped. */
#define DEVTEXT_LOGSIZE 128

/* QRV_EPARSE when the line holds either start marker anywhere, else 0. */
int parse_content(const char* line);
/* Reads line as a section (parse_section) or subsection header: its count,
 * with a new copy of the name in *section_name. QRV_EINVAL for NULL
 * arguments or *section_name already set, QRV_EPARSE when no such header. */
int parse_new_sec_subsec(int parse_section, const char* line, char** section_name);
/* The section or subsection whose configured name equals str; NONE else. */
T_sections get_section(const char* str);
T_subsections get_subsection(const char* str);

/* Appends a copy of *newline (its texts pass into the store) and raises
 * *stored_lines. NULL, nothing changed, for a NULL count or item, or a store
 * that does not agree with its count. A store grows geometrically: it is
 * only ever grown by linestore_grow, which knows its capacity from its count. */
T_parsed_line* linestore_addline(T_parsed_line* linestore, int* stored_lines,
                                 T_parsed_line* newline);
/* The store resized for count + add items (the new ones zeroed). */
T_parsed_line* linestore_grow(T_parsed_line* linestore, int count, int add);
/* Frees every item's key, its owned texts, then the store. */
void linestore_free(T_parsed_line* linestore, int stored_lines);

/* A new text of num_lines raw lines from first_line, stopping early at a
 * NULL entry; remove_newlines drops a line's final line feed,
 * add_missing_newlines gives every line one. NULL without linebuff. */
char* join_lines(int first_line, int num_lines, const char** linebuff, int remove_newlines,
                 int add_missing_newlines);

/* 1 for a value the reader typed as a number. */
int value_is_number(const T_var_value* v);
/* A number value as a real. */
double value_as_double(const T_var_value* v);
/* The value of the KEY=value line at offset (0-based) of a section body
 * (lines each ended by a line feed) as written, a new text: the reader types
 * a text that looks like a number as one. NULL when there is no such line. */
char* body_value_text(const char* body, int offset);

/* Reads a received data file of size bytes (followed by a zero byte), cut in
 * place into *linebuff (NULL-terminated, *lines entries, pointing into data)
 * and the line store *linestore of *stored_lines items, *content_lines of
 * them content lines. The caller frees the store (linestore_free) and the
 * line array (quvlib_free); the texts stay in data. 0; QRV_EINVAL for a
 * missing argument or outputs not empty on entry. */
int linestore_parse(char* data, size_t size, char*** linebuff, int* lines,
                    T_parsed_line** linestore, int* stored_lines, int* content_lines);
