#pragma once

// The GTK widgets behind the model's views and windows. Private to the GTK backend.

#include <gtk/gtk.h>

#include <memory>

#include "platform/ui/Backend.h"

namespace platform::ui {

class View;
class Window;

// A view drawn by one GTK widget, placed at the view's frame in its superview's GtkFixed.
class GtkViewPeer : public IViewPeer {
public:
    GtkViewPeer(View& view, GtkWidget* widget);
    ~GtkViewPeer() override;

    GtkWidget* widget() const { return mWidget; }
    // The GtkFixed the subviews go into; null for views that hold none.
    virtual GtkWidget* container() const { return nullptr; }

    void update() override;
    void subviewsChanged() override;
    void focus() override;

    static GtkViewPeer* of(const View& view);
    // The view a widget draws, or null.
    static View* viewOf(GtkWidget* widget);

protected:
    virtual void updateContent() {}
    View& mView;

private:
    GtkWidget* mWidget;
};

std::unique_ptr<IViewPeer> makeGtkViewPeer(View& view);

// A top-level GtkWindow: the content view's widget under a GtkOverlay, with the sheet layer
// over it in an event box that takes the clicks meant for the content while a sheet is shown.
class GtkWindowPeer : public IWindowPeer {
public:
    explicit GtkWindowPeer(Window& window);
    ~GtkWindowPeer() override;

    void update() override;
    void sheetChanged() override;

    GtkWidget* widget() const { return mWindow; }
    // Counts frames drawn, so a screenshot can wait for the next one.
    unsigned drawCount() const { return mDrawCount; }

private:
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
    static void onSetFocus(GtkWindow*, GtkWidget* widget, gpointer self);
    static gboolean onDrawn(GtkWidget*, cairo_t*, gpointer self);
    void attachRootViews();

    Window& mModel;
    GtkWidget* mWindow;
    GtkWidget* mOverlay;
    GtkWidget* mSheetBox;
    GtkCssProvider* mBackgroundCss;
    unsigned mDrawCount = 0;
};

// The images drawn from resource files, loaded once per path.
GdkPixbuf* loadPixbuf(const std::string& path);

}  // namespace platform::ui
