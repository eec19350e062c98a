// A stand-in for the Halvo client, packed into the sample archive the local upgrade service
// serves. It records the arguments it was launched with, one per line, in
//   $XDG_STATE_HOME/halvo-sample-client/launch-arguments.txt   (~/.local/state without it)
// written whole under a temporary name and renamed, so a reader never sees half a record.
// With a display it also shows the first argument in a small window, which closes itself
// after HALVO_SAMPLE_CLIENT_SECONDS seconds (10 by default) or when closed.

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path recordFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state) return fs::path(state) / "halvo-sample-client";
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return fs::path(home) / ".local/state/halvo-sample-client";
}

bool recordArguments(int argc, char** argv) {
    const fs::path folder = recordFolder();
    if (folder.empty()) return false;
    std::error_code error;
    fs::create_directories(folder, error);
    const fs::path target = folder / "launch-arguments.txt";
    const fs::path temporary = folder / ("launch-arguments." + std::to_string(::getpid()) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
        if (!out.flush()) return false;
    }
    fs::rename(temporary, target, error);
    return !error;
}

int secondsShown() {
    const char* text = std::getenv("HALVO_SAMPLE_CLIENT_SECONDS");
    if (!text || !*text) return 10;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > 3600) return 10;
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    if (!recordArguments(argc, argv)) {
        std::fprintf(stderr, "halvo-sample-client: cannot record the launch arguments\n");
        return 1;
    }
    const int seconds = secondsShown();
    if (seconds == 0 || !gtk_init_check(nullptr, nullptr)) return 0;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Halvo (sample client)");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 120);
    const std::string text = argc > 1 ? std::string("Launched with:\n") + argv[1] : "Launched without arguments";
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_container_set_border_width(GTK_CONTAINER(window), 16);
    gtk_container_add(GTK_CONTAINER(window), label);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_timeout_add_seconds(
        static_cast<guint>(seconds),
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
