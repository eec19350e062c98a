/*
 * Runs the widget model on GTK 3: it creates the peers, turns the GLib main loop, and simulates
 * user input for callers that want to drive real windows. Tasks from other threads come in through
 * wake and schedule, which add GLib sources; their callbacks then run on the main thread, where
 * the drain function last given to run or processPending empties the application's queue. The
 * input and inspection calls go through the X server and let GTK process events before they look
 * at a widget, so they too can run queued tasks and timers. GTK must be initialised before the
 * backend is constructed, which makeGtkBackend sees to.
 */
#include "platform/ui/GtkBackend.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "platform/system/DesktopHandler.h"
#include "platform/system/Diagnostics.h"
#include "platform/ui/Application.h"
#include "platform/ui/GtkPeers.h"
#include "platform/ui/LayoutDirection.h"
#include "platform/ui/TerminationSignals.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

// X11 last: its macros (None, True, Status...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace platform::ui {
namespace {

// Our look on top of the theme: light text and outlines on the dark gradients, a light
// panel with dark text for sheets. Text sizes are in rem, the desktop's font size, so that they
// follow the user's font setting: 0.975rem is the designed 13 px at GTK's default font.
const char* const kStyleSheet = R"css(
button.corlith-push, button.corlith-push:backdrop {
  background-image: none; background-color: rgba(255,255,255,0.12); color: #ffffff;
  border: 1px solid rgba(255,255,255,0.6); border-radius: 7px; box-shadow: none; text-shadow: none;
  -gtk-icon-shadow: none; padding: 0 12px; min-height: 0; min-width: 0; font-size: 0.975rem;
  outline-color: rgba(255,255,255,0.8); outline-offset: 2px; transition: none;
}
button.corlith-push label, button.corlith-push:backdrop label { color: inherit; }
button.corlith-push:hover { background-color: rgba(255,255,255,0.22); }
button.corlith-push:active { background-color: rgba(255,255,255,0.32); }
button.corlith-push.corlith-default, button.corlith-push.corlith-default:backdrop {
  background-color: #ffffff; color: #1e2142; border-color: #ffffff; font-weight: 600;
}
button.corlith-push.corlith-default:hover { background-color: #e9edff; }
button.corlith-link, button.corlith-link:backdrop {
  background: none; border: none; box-shadow: none; text-shadow: none; padding: 0 4px;
  min-height: 0; min-width: 0; font-size: 0.975rem; outline-color: rgba(100,180,250,0.9); transition: none;
}
#alert button.corlith-push, #alert button.corlith-push:backdrop {
  background-color: #ffffff; color: #1d1d1f; border-color: #c4c4c9; outline-color: #2d6cdf;
}
#alert button.corlith-push:hover { background-color: #f3f3f5; }
#alert button.corlith-push.corlith-default, #alert button.corlith-push.corlith-default:backdrop {
  background-color: #2d6cdf; color: #ffffff; border-color: #2d6cdf;
}
#alert button.corlith-push.corlith-default:hover { background-color: #3b78e7; }
progressbar.corlith-progress { min-height: 6px; }
progressbar.corlith-progress trough, progressbar.corlith-progress progress { transition: none; }
progressbar.corlith-progress trough, progressbar.corlith-progress:backdrop trough {
  min-height: 6px; min-width: 0; border: none; border-radius: 3px; box-shadow: none;
  background-image: none; background-color: rgba(255,255,255,0.28);
}
progressbar.corlith-progress progress, progressbar.corlith-progress:backdrop progress {
  min-height: 6px; border: none; border-radius: 3px; box-shadow: none;
  background-image: none; background-color: #ffffff;
}
)css";

// Adds the style sheet to the default screen once per process, however many backends are made. The
// flag is set before loading, so a sheet that was rejected is logged once and not tried again.
void installStyleSheet() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(provider, kStyleSheet, -1, &error)) {
        platform::Diagnostic(platform::DiagnosticSeverity::Error)
            << "Style sheet rejected: " << (error ? error->message : "unknown error");
        if (error) g_error_free(error);
    }
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference to the provider, so the one from gtk_css_provider_new can
    // go.
    g_object_unref(provider);
}

// Runs in the main loop when the signal descriptor turns readable. The source is kept, because the
// delegate may answer Cancel and a later signal must still be heard.
gboolean onTerminationSignal(gint, GIOCondition, gpointer) {
    if (Application* app = Application::current()) app->takeWaitingTerminationSignal();
    return G_SOURCE_CONTINUE;
}

class GtkBackend : public IBackend {
public:
    GtkBackend() {
        // Widgets take the default direction unless given their own, so it is set here, before
        // this backend makes any peer.
        gtk_widget_set_default_direction(
            userInterfaceLayoutDirection() == LayoutDirection::RightToLeft ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
        installStyleSheet();
    }

    ~GtkBackend() override {
        // Each call removes one source whose user data is this backend, which means an idle drain
        // added by wake. Timers carry a TimerData instead, so this loop does not find them and
        // they are removed by id below.
        while (g_source_remove_by_user_data(this)) {
        }
        std::lock_guard<std::mutex> lock(mTimerMutex);
        // Removing a source makes GLib call deleteTimer, which frees the task without running it.
        // deleteTimer does not take mTimerMutex, so it can run while the lock is held here.
        for (guint id : mTimers) g_source_remove(id);
        mTimers.clear();
    }

    BackendKind kind() const override { return BackendKind::Gtk; }

    std::unique_ptr<IWindowPeer> createWindowPeer(Window& window) override {
        return std::make_unique<GtkWindowPeer>(window);
    }

    std::unique_ptr<IViewPeer> createViewPeer(View& view) override { return makeGtkViewPeer(view); }

    void run(const std::function<void()>& drainMainQueue) override {
        mDrain = drainMainQueue;
        holdTerminationSignals();
        // With a negative descriptor the loop runs without a signal watch. GLib does not use 0 as
        // a source id, so 0 then marks that there is nothing to remove at the end.
        const int signals = terminationSignalDescriptor();
        // Above the main queue's idle drain and the timers: a signal that waits is taken before
        // the work queued beside it (an engine's end, say, whose report would install the
        // client).
        const guint signalSource =
            signals >= 0 ? g_unix_fd_add_full(G_PRIORITY_HIGH, signals, G_IO_IN, onTerminationSignal, nullptr, nullptr)
                         : 0;
        // A quit that came before the loop started is honoured by not entering gtk_main at all.
        if (!mQuitRequested) {
            // Tasks may have been queued while no drain function was known, and an idle callback
            // that ran then did nothing. This makes sure that the queue is drained once the loop
            // turns.
            wake();
            gtk_main();
        }
        // The request is used up, so a later run starts its loop normally.
        mQuitRequested = false;
        if (signalSource) g_source_remove(signalSource);
    }

    void quit() override {
        // gtk_main_quit only works on a running loop. Outside one the request is remembered, and
        // the next run returns without looping.
        if (gtk_main_level() > 0)
            gtk_main_quit();
        else
            mQuitRequested = true;
    }

    void wake() override {
        // Only the caller that turns the flag from false to true adds a source: a hundred wakes
        // before the loop turns give one drain. The default priority is higher than GTK's redraw
        // priority, so queued tasks do not wait behind drawing.
        if (!mIdlePending.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, onIdle, this, nullptr);
    }

    void schedule(double seconds, std::function<void()> task) override {
        auto* timer = new TimerData{this, 0, std::move(task)};
        // Rounded up so that a timer does not fire before its time: 0.0015 seconds is 1.5 and
        // becomes 2 milliseconds, where plain truncation would give 1.
        guint milliseconds = guint(std::ceil(seconds * 1000));
        // Held from before the source exists until its id is stored. When called from another
        // thread, the main loop may fire a short timer at once, and onTimer then waits here
        // instead of reading an id that is not yet written.
        std::lock_guard<std::mutex> lock(mTimerMutex);
        timer->id = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, onTimer, timer, deleteTimer);
        mTimers.insert(timer->id);
    }

    void processPending(const std::function<void()>& drainMainQueue) override {
        mDrain = drainMainQueue;
        drainMainQueue();
        // The limit ends the pass even if sources keep becoming ready, for instance a handler that
        // queues new work each time.
        for (int i = 0; i < 10000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
        // Events handled above may have queued tasks; this second drain runs them in the same
        // pass.
        drainMainQueue();
    }

    // GLib times the timers by the real clock, so there is nothing to move.
    bool advanceClock(double, const std::function<void()>&) override { return false; }

    void announce(Window* window, const std::string& text, int priority) override {
        // Without a window, or with one that has no GTK peer, the cast gives null and the
        // announcement is dropped here.
        auto* peer = window ? dynamic_cast<GtkWindowPeer*>(window->peer()) : nullptr;
        if (!peer) return;
        AtkObject* accessible = gtk_widget_get_accessible(peer->widget());
        // Not every ATK has this signal, so it is looked up at run time and the text goes to the
        // log where it is missing. The signal carries the text alone; the priority appears only in
        // the log.
        if (accessible && g_signal_lookup("announcement", G_OBJECT_TYPE(accessible)) != 0)
            g_signal_emit_by_name(accessible, "announcement", text.c_str());
        else
            platform::Diagnostic(platform::DiagnosticSeverity::Info)
                << "Accessibility announcement (priority " << priority << "): " << text;
    }

    void openUrl(const std::string& url) override {
        GdkDisplay* display = gdk_display_get_default();
        // The launch context is a new object owned by this method and released after the call.
        // Without a display it stays null.
        GAppLaunchContext* context =
            display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
        std::string reason;
        const std::error_code error = platform::openWithDesktopHandler(url, context, reason);
        if (context) g_object_unref(context);
        if (error) platform::Diagnostic(platform::DiagnosticSeverity::Error) << "Cannot open " << url << ": " << reason;
    }

    // Moves the real pointer to the middle of the widget and presses the left button there. True
    // means that the events were sent, not that the view reacted to them.
    bool click(View& view) override {
        pump();
        GtkViewPeer* peer = GtkViewPeer::of(view);
        if (!peer || !gtk_widget_get_mapped(peer->widget())) return false;
        Display* display = x11Display(peer->widget());
        if (!display) return false;
        GtkWidget* widget = peer->widget();
        GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
        int x = 0;
        int y = 0;
        int originX = 0;
        int originY = 0;
        // Finds the widget's centre within its top-level window; the window's origin on the screen
        // is added later. A 100 by 30 widget at (20, 40) in a window at (300, 200) has its centre
        // at (70, 55), so the pointer goes to (370, 255).
        gtk_widget_translate_coordinates(widget, toplevel, gtk_widget_get_allocated_width(widget) / 2,
                                         gtk_widget_get_allocated_height(widget) / 2, &x, &y);
        gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
        XTestFakeMotionEvent(display, -1, originX + x, originY + y, CurrentTime);
        XSync(display, False);
        // The motion is handled before the press is sent, so that GTK already knows the pointer is
        // over the widget.
        pump();
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        pump();
        return true;
    }

    bool frameOnScreen(View& view, Rect& frame) override {
        pump();
        GtkViewPeer* peer = GtkViewPeer::of(view);
        if (!peer || !gtk_widget_get_mapped(peer->widget())) return false;
        GtkWidget* widget = peer->widget();
        int x = 0;
        int y = 0;
        // Gives the position of the widget's top-left corner in the top-level window. The caller's
        // frame is written only after this succeeds, so it keeps its old value on failure.
        if (!gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y)) return false;
        frame = Rect(x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
        return true;
    }

    bool showsFocusRing(View& view) override {
        pump();
        GtkViewPeer* peer = GtkViewPeer::of(view);
        if (!peer || !gtk_widget_get_mapped(peer->widget())) return false;
        // The widget holds its window's focus and the window draws focus rings.
        return gtk_widget_has_visible_focus(peer->widget());
    }

    bool pressKey(Window& window, Key key) override {
        pump();
        auto* peer = dynamic_cast<GtkWindowPeer*>(window.peer());
        if (!peer || !gtk_widget_get_mapped(peer->widget())) return false;
        Display* display = x11Display(peer->widget());
        if (!display) return false;
        // Without a window manager the keyboard follows whatever window has the X focus.
        gdk_window_focus(gtk_widget_get_window(peer->widget()), GDK_CURRENT_TIME);
        XSync(display, False);
        // The focus change must reach GTK before the key does, or the key could go to another
        // window.
        pump();
        KeySym symbol = XK_Return;
        switch (key) {
            case Key::Return: symbol = XK_Return; break;
            case Key::Escape: symbol = XK_Escape; break;
            case Key::Tab:
            case Key::BackTab: symbol = XK_Tab; break;
            case Key::Space: symbol = XK_space; break;
        }
        // XTest takes key codes, which depend on the keyboard mapping, so the symbols are looked
        // up on the server. Code 0 means that no key gives the symbol, and nothing has been
        // pressed yet when the method returns for it.
        KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
        KeyCode code = XKeysymToKeycode(display, symbol);
        if (code == 0) return false;
        // Shift goes down before Tab and comes up after it. Without the matching release the
        // server would treat Shift as held for every later key.
        if (key == Key::BackTab) XTestFakeKeyEvent(display, shift, True, CurrentTime);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (key == Key::BackTab) XTestFakeKeyEvent(display, shift, False, CurrentTime);
        XSync(display, False);
        pump();
        return true;
    }

    bool pressCloseButton(Window& window) override {
        pump();
        auto* peer = dynamic_cast<GtkWindowPeer*>(window.peer());
        if (!peer || !gtk_widget_get_mapped(peer->widget())) return false;
        Display* display = x11Display(peer->widget());
        if (!display) return false;
        // What a window manager sends when its close button is pressed.
        ::Window target = GDK_WINDOW_XID(gtk_widget_get_window(peer->widget()));
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the message to the client that created the
        // window, which is this process. GTK then handles it like a close request from a window
        // manager.
        XSendEvent(display, target, False, NoEventMask, &event);
        XSync(display, False);
        pump();
        return true;
    }

    bool capture(Window& window, const std::string& path) override {
        auto* peer = dynamic_cast<GtkWindowPeer*>(window.peer());
        if (!peer || !gtk_widget_get_mapped(peer->widget())) return false;
        GtkWidget* toplevel = peer->widget();
        // Wait for a frame drawn after everything asked of the window so far.
        unsigned before = peer->drawCount();
        gtk_widget_queue_draw(toplevel);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Each pass takes at least 35 milliseconds, three rounds of 10 in pump and 5 here, so five
        // seconds allow some 140 passes. If no new frame comes by then, the window is captured as
        // it stands.
        while (peer->drawCount() == before && std::chrono::steady_clock::now() < deadline) {
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Waits until the server has carried out the drawing requests, because the pixels are read
        // back from it next.
        gdk_display_sync(gtk_widget_get_display(toplevel));
        pump();
        GdkWindow* gdkWindow = gtk_widget_get_window(toplevel);
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, gdk_window_get_width(gdkWindow),
                                                       gdk_window_get_height(gdkWindow));
        if (!pixbuf) return false;
        GError* error = nullptr;
        bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
        if (!saved) {
            platform::Diagnostic(platform::DiagnosticSeverity::Error)
                << "Cannot save " << path << ": " << (error ? error->message : "unknown error");
            if (error) g_error_free(error);
        }
        g_object_unref(pixbuf);
        return saved;
    }

private:
    // One scheduled task. The GLib source owns it and frees it through deleteTimer, whether the
    // timer fired or was removed first.
    struct TimerData {
        GtkBackend* backend;
        guint id;
        std::function<void()> task;
    };

    static gboolean onIdle(gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        // Cleared before the drain, so that a task queued while it runs can add a new source.
        // Cleared afterwards, such a wake would be lost and its task could be left waiting.
        backend->mIdlePending = false;
        if (backend->mDrain) backend->mDrain();
        return G_SOURCE_REMOVE;
    }

    static gboolean onTimer(gpointer data) {
        auto* timer = static_cast<TimerData*>(data);
        {
            // The id is forgotten before the task runs, so the destructor does not try to remove a
            // source that has finished. The lock ends with this block because the task may call
            // schedule, which takes the same mutex, and that mutex is not recursive.
            std::lock_guard<std::mutex> lock(timer->backend->mTimerMutex);
            timer->backend->mTimers.erase(timer->id);
        }
        timer->task();
        return G_SOURCE_REMOVE;
    }

    static void deleteTimer(gpointer data) { delete static_cast<TimerData*>(data); }

    // Gives null on other display servers, such as Wayland, since XTest and X client messages need
    // an X connection. The callers then return false.
    static Display* x11Display(GtkWidget* widget) {
        GdkDisplay* display = gtk_widget_get_display(widget);
        if (!GDK_IS_X11_DISPLAY(display)) {
            platform::Diagnostic(platform::DiagnosticSeverity::Error)
                << "Input can only be simulated on an X11 display";
            return nullptr;
        }
        return GDK_DISPLAY_XDISPLAY(display);
    }

    // Lets GTK take in what the X server has sent so far.
    void pump() {
        // The server answers in its own time and handling one event can bring about others, so a
        // single pass could miss some. Three rounds with a pause cost at least 30 milliseconds per
        // call.
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 10000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
            if (mDrain) mDrain();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Empty until run or processPending is first called, so onIdle and pump test it before
    // calling.
    std::function<void()> mDrain;
    // Atomic because wake may be called from any thread while onIdle clears it on the main thread.
    std::atomic<bool> mIdlePending{false};
    bool mQuitRequested = false;
    std::mutex mTimerMutex;
    // Ids of the timers that have not fired yet, guarded by mTimerMutex; the destructor cancels
    // what is left.
    std::set<guint> mTimers;
};

}  // namespace

// Gives null when no display can be opened, which leaves the choice of a fallback to the caller;
// gtk_init would end the process instead.
std::unique_ptr<IBackend> makeGtkBackend() {
    // GTK keeps the display it opened first; a failed attempt may be retried later.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkBackend>();
}

}  // namespace platform::ui
