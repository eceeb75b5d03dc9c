/* sqltext.h -- reading SQL text as the server will: where a string literal
 * ends under the connection's escaping mode, and whether a text handed over
 * to be written verbatim holds nothing but literals. */
#pragma once

#include <mysql.h>

/* 1 when the server takes backslashes literally (NO_BACKSLASH_ESCAPES), so
 * quotes are escaped by doubling; 0 otherwise and without a connection. */
int sql_no_backslash_escapes(MYSQL* db);

/* p points at an opening ' or ": the character after its closing quote, or
 * NULL when the literal is not closed. */
const char* sql_literal_end(const char* p, int no_backslash_escapes);

/* 1 when text consists only of numbers, NULL, FROM_UNIXTIME(number), string
 * literals in single quotes (only with a connection, whose mode decides how
 * they end), commas
 * and balanced parentheses: what the builder itself renders for values, and
 * what a caller builds from its own integers. 0 for anything else. */
int sql_literals_only(MYSQL* db, const char* text);

/* 1 when text is a list of column names (a, b.c), each optionally followed
 * by ASC or DESC, or a plain number: an ORDER BY operand. */
int sql_order_list(const char* text);

/* 1 when name is a plain column name, optionally qualified (a, b.c): what a
 * caller may name a column by. */
int sql_identifier(const char* name);
