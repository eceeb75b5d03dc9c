/* cfgarchive.h -- one text entry of an archive a device sent, as lines, and
 * KEY=value lines as an ordered map. */
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "taviklib.h"

/* Key text to value text, in byte order of the keys. */
typedef std::map<std::string, std::string> T_map_strstr;

/* Largest entry taken, and most bytes the archive may unpack while the
 * entry is looked for: the sizes come from the device. */
#define ARCHIVE_ENTRY_MAX (4L << 20)
#define ARCHIVE_SCAN_MAX (64L << 20)

/* Reads the entry targetfile (NULL: the first) of a gzip-compressed or plain
 * tar archive, from memdata or, when that is NULL, from the file filepath in
 * blocks of bufsize bytes. *array (NULL on entry) gets the entry's lines cut
 * in place in one buffer, *array[0] its start, and *elems (0 on entry) their
 * number; the caller frees (*array)[0] and then *array. 0; QRV_EINVAL for
 * bad arguments; QRV_EFAIL when the archive cannot be read, has no such
 * entry or the entry is beyond ARCHIVE_ENTRY_MAX, with nothing allocated. */
int archive_arraylines(T_memcaller_source* caller, char*** array, int* elems, const void* memdata,
                       size_t memdata_size, const char* filepath, const char* targetfile,
                       int bufsize);

/* A new map of the KEY=value lines (repeated keys: values joined by line
 * feeds, in line order); keys cut to 64 characters, values always texts.
 * Bad lines are skipped with a warning. NULL without lines. */
T_map_strstr* pajk(T_memcaller_source* ms, char** lines_array, int lines);
