/* tray_module.h — the C interface between the program and its tray module on Linux
 * (merrowfen-tray-gtk.so, loaded at run time only on a desktop, so a server never maps
 * GTK). Plain C types only: the module is built apart and nothing of C++ crosses.
 * Threads: merrowfen_tray_create and merrowfen_tray_run are called on one thread, the
 * tray thread, merrowfen_tray_stop and merrowfen_tray_set_status from any thread,
 * merrowfen_tray_destroy once the loop has ended. The callbacks run on the tray thread. */
#ifndef MERROWFEN_TRAY_MODULE_H
#define MERROWFEN_TRAY_MODULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module hides everything but these functions. */
#if defined(__GNUC__)
#define MERROWFEN_TRAY_API __attribute__((visibility("default")))
#else
#define MERROWFEN_TRAY_API
#endif

/* Raised whenever a function or a record below changes its form. */
#define MERROWFEN_TRAY_ABI_VERSION 2

#define MERROWFEN_TRAY_LOG_DEBUG 0
#define MERROWFEN_TRAY_LOG_INFO 1
#define MERROWFEN_TRAY_LOG_ERROR 2

typedef struct MerrowfenTrayCallbacks {
    void* context; /* handed back to every callback */
    void (*show_window)(void* context);
    void (*hide_window)(void* context);
    void (*quit_application)(void* context);
    void (*log)(void* context, int level, const char* message); /* UTF-8 */
} MerrowfenTrayCallbacks;

typedef struct MerrowfenTray MerrowfenTray; /* opaque */

/* Builds the image, the menu and the icon. Returns NULL on failure, with the reason in
 * `error` (at most `error_size` bytes, NUL-terminated). `callbacks` is copied. */
typedef MerrowfenTray* (*MerrowfenTrayCreate)(int abi_version,
                                              const MerrowfenTrayCallbacks* callbacks, char* error,
                                              size_t error_size);
/* The event loop; once merrowfen_tray_stop was called, removes the icon and its image
 * file and returns. */
typedef void (*MerrowfenTrayRun)(MerrowfenTray* tray);
typedef void (*MerrowfenTrayStop)(MerrowfenTray* tray);
/* Colours the image (fully, opaque) and sets the title (UTF-8, copied); carried out on
 * the tray thread, so it never waits for it. Ignored once the loop was stopped. */
typedef void (*MerrowfenTraySetStatus)(MerrowfenTray* tray, unsigned char red, unsigned char green,
                                       unsigned char blue, const char* title);
/* Frees what is left; after the loop has ended (on any thread then), or instead of it. */
typedef void (*MerrowfenTrayDestroy)(MerrowfenTray* tray);

MERROWFEN_TRAY_API MerrowfenTray* merrowfen_tray_create(int abi_version,
                                                        const MerrowfenTrayCallbacks* callbacks,
                                                        char* error, size_t error_size);
MERROWFEN_TRAY_API void merrowfen_tray_run(MerrowfenTray* tray);
MERROWFEN_TRAY_API void merrowfen_tray_stop(MerrowfenTray* tray);
MERROWFEN_TRAY_API void merrowfen_tray_set_status(MerrowfenTray* tray, unsigned char red,
                                                  unsigned char green, unsigned char blue,
                                                  const char* title);
MERROWFEN_TRAY_API void merrowfen_tray_destroy(MerrowfenTray* tray);

#ifdef __cplusplus
}
#endif

#endif
