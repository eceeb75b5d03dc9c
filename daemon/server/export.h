/* export.h -- the device export: the configuration section and the data
 * file of commands and values an answer carries to a device, which keys may
 * go to which device, and the record of what one export consumed so that an
 * answer that never reached the device can give it back. */
#pragma once

#include "custom.h"
#include "custscripts.h"
#include "dfwriter.h"

/* What one device's export cleared or emptied that only the answer's
 * arrival justifies. device 0: nothing taken. */
struct T_export_taken {
    T_devid device;
    uint16_t flags;                    /* CFG_EXPORT, DATA_PRESENT as they were cleared */
    uint32_t exporter;                 /* ff_exporter bits cleared (the clock) */
    T_custscript_updates* custscripts; /* owned: the queue entries written out */
    int custscripts_elems;
};

/* Non-zero for a key name or value text that would end its CONF line or
 * open a header (a carriage return, a section or subsection marker); the
 * export leaves such values out. */
int conf_text_unsafe(const char* text);

/* 1 when key may go to device for source: the source is not discarded by
 * the key, a conversion-table row can write the key for the device's family
 * (a family no row serves is logged once per key and family), and for
 * KEY_FWVER the desired version is another, approved and available one.
 * Takes no lock but the registries' own; the caller holds the device's
 * update lock. */
int valid_export(T_devid device, T_key_uids key, T_upd_source source);

/* Renders the device's pending key into the export line store through the
 * key's writer, or as its desired text where the row has none. 0 when the
 * entry was added; QRV_EINVAL for a missing store address; QRV_ENOMATCH for
 * device 0, a key outside 1..27 or no row; QRV_EINVDATA without a desired
 * value, or for a text that holds a line break or a header marker (left out,
 * its key logged); else the writer's or the line store's code. */
int linestore_gen_data(char*** linebuff, T_parsed_line** linestore, int* linecount, T_devid device,
                       T_key_uids key);

/* Exports each device of list (n entries, ending early at a 0), leaving the
 * texts in cfgexport and dataexport for the answer. With taken (n records,
 * zeroed by the caller), each records what its device's export consumed;
 * free them with export_taken_free. The caller holds each device's update
 * lock. The number of devices whose data step ran; QRV_EINVAL for no list
 * or n < 1. */
int data_export(const unsigned short* list, int n, T_export_taken* taken = nullptr);

/* For an answer whose write failed or was short: retakes the device's
 * update lock and gives back what the export consumed (flags, the clock's
 * bit, the custom-script operations), then frees the record. The caller
 * holds no device lock. 0; QRV_ENOTEXIST when the device is gone (nothing
 * given back); QRV_EINVAL for NULL. */
int export_restore(T_export_taken* taken);
/* Frees the record's queue copy and clears it. */
void export_taken_free(T_export_taken* taken);
