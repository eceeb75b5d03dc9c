/* datafiles.h -- names of a device's server-side files: the data files live
 * in a four-level directory named by the letters of the device id string
 * (base/A/B/C/D/file), the configuration file beside all others. */
#pragma once

enum T_datafiletype : int {
    DATAF_DATA = 0,      /* SFN_DATA: the data export */
    DATAF_DEFAULTS = 1,  /* FN_DEFAULTS: the device's default configuration */
    DATAF_BACKUP = 2,    /* FN_BACKARCH: the device's configuration archive */
    DATAF_CFGEXPORT = 3, /* FN_CFGMERGE: the configuration export */
    DATAF_CFG = 4,       /* SRVDIR_CONFIG/<id>.cfg */
};

/* A new path (free with quvlib_free) under SRVDIR_SRV when persistent, else
 * SRVDIR_CLIDATA; a kind outside the table names the SFN_DATA file. NULL for
 * anything but the id string of a device (four letters, 1..65534) and for an
 * unset directory or file name. */
char* datafilename(const char* devidstr, int persistent, T_datafiletype dftype);
/* datafilename for a writer: the four directory levels the path points into
 * are made first where missing, mode 0700. NULL when the name cannot be built
 * or a level cannot be made (logged). */
char* datafile_for_write(const char* devidstr, int persistent, T_datafiletype dftype);
/* Removes one data file. 0 when removed; -1 when unlink failed (logged);
 * QRV_EFAIL when there is no such file or no path. */
int remove_dataf(const char* devidstr, T_datafiletype dftype, int persistent);
