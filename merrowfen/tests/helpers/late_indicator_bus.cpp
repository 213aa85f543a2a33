// Preloaded into the program by the tray test: the first session bus that
// libayatana-appindicator asks for is handed to it half a second late, so the name watch
// for the StatusNotifierWatcher, started at the same moment, answers first. That is the
// order a loaded machine brings now and then; here it comes every time.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct Held {
    GAsyncReadyCallback callback = nullptr;
    gpointer user_data = nullptr;
    GAsyncResult* result = nullptr;
};

gboolean deliver(gpointer data) {
    auto* held = static_cast<Held*>(data);
    held->callback(nullptr, held->result, held->user_data);
    g_object_unref(held->result);
    g_free(held);
    return G_SOURCE_REMOVE;
}

void hold(GObject*, GAsyncResult* result, gpointer data) {  // g_bus_get's answers have no source
    auto* held = static_cast<Held*>(data);
    held->result = G_ASYNC_RESULT(g_object_ref(result));
    g_timeout_add(500, deliver, held);
}

bool from_ayatana(GAsyncReadyCallback callback) {
    Dl_info info{};
    return callback && dladdr(reinterpret_cast<void*>(callback), &info) && info.dli_fname &&
           std::strstr(info.dli_fname, "libayatana-appindicator") != nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void g_bus_get(GBusType bus_type,
                                                                 GCancellable* cancellable,
                                                                 GAsyncReadyCallback callback,
                                                                 gpointer user_data) {
    static gsize held_one = 0;
    const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
    if (from_ayatana(callback) && g_once_init_enter(&held_one)) {
        auto* held = g_new0(Held, 1);
        held->callback = callback;
        held->user_data = user_data;
        g_once_init_leave(&held_one, 1);
        real(bus_type, cancellable, hold, held);
        return;
    }
    real(bus_type, cancellable, callback, user_data);
}
