/* custscripts.cpp -- the custom-script records and the storing of their code. */
#include "custscripts.h"

#include <cstring>

#include "log.h"
#include "mem.h"

/* Never destroyed: threads that outlive main may still serve scripts. */
std::map<int, T_custscript_record>& map_custscripts = *new std::map<int, T_custscript_record>;
pthread_mutex_t map_custscripts_lock = PTHREAD_MUTEX_INITIALIZER;

char* copy_unix_lineend(const char* text) {
    if (!text)
        return nullptr;
    // The duplicate serves as the output buffer: dropping characters only shortens the text, so o
    // never passes i.
    char* out = quvlib_strdup(text, nullptr);
    size_t o = 0;
    int replaced = 0;
    for (size_t i = 0; text[i]; i++) {
        // At the last character text[i + 1] is the terminating NUL, so the look-ahead stays inside
        // the string. In CR CR LF only the second CR goes.
        if (text[i] == '\r' && text[i + 1] == '\n') {
            replaced = 1;
            continue; /* the LF follows */
        }
        out[o++] = text[i];
    }
    out[o] = '\0';
    if (replaced)
        quvlib_debug_area(0, QDA_USERACT, QDL_INFO, "Replacing DOS line-endings in custom script.");
    return out;
}

int cs_updcreate(int script_id, const char* code, int version, int deleted) {
    int created = 0;
    pthread_mutex_lock(&map_custscripts_lock);
    auto found = map_custscripts.find(script_id);
    if (found == map_custscripts.end()) {
        // The last 0 is devt_supported: a new script belongs to no family until apply_families
        // sets its bits.
        map_custscripts[script_id] = {script_id, version, copy_unix_lineend(code), deleted, 0};
        created = 1;
    } else if (found->second.version < version) {
        T_custscript_record* r = &found->second;
        r->version = version;
        r->deleted = deleted;
        // The old code is freed here, so a content pointer may only be used while
        // map_custscripts_lock is held. devt_supported survives the new version.
        quvlib_free(r->content, nullptr);
        r->content = copy_unix_lineend(code);
    }
    pthread_mutex_unlock(&map_custscripts_lock);
    return created;
}
