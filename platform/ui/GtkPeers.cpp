/*
 * Puts GTK 3 widgets behind the views and windows of a toolkit-neutral model. State flows one way:
 * when the model calls update() or subviewsChanged(), a peer reads its view or window afresh and
 * pushes the result into its widget. Input flows back through GTK signals, whose handlers call the
 * model (performClick, performClose, handleKey, noteFocusFromBackend) and leave the decision to
 * it. A view peer holds its own reference to its widget, so widgets can be taken out of one parent
 * and put into another without being destroyed. Label text and button titles share one path that
 * sizes them to the user's font setting.
 */
#include "platform/ui/GtkPeers.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "platform/system/Diagnostics.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/LayoutDirection.h"
#include "platform/ui/ProgressBar.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {

// Key under which a widget carries its View pointer: the GtkViewPeer constructor sets it, the
// destructor clears it, and viewOf() reads it.
constexpr const char* kViewKey = "corlith-view";

// Rounds to the nearest pixel, halves away from zero: 10.5 gives 11 and -0.5 gives -1.
int pixels(double value) { return int(std::lround(value)); }

void setAccessibilityHidden(GtkWidget* widget, bool hidden) {
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    // Assistive technology skips redundant objects, as it skips decorative images.
    if (accessible && hidden) atk_object_set_role(accessible, ATK_ROLE_REDUNDANT_OBJECT);
}

// Adding a class that is there, or removing one that is not, changes nothing, so updates can
// repeat this call freely.
void setStyleClass(GtkWidget* widget, const char* name, bool on) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (on)
        gtk_style_context_add_class(style, name);
    else
        gtk_style_context_remove_class(style, name);
}

PangoWeight pangoWeight(FontWeight weight) {
    switch (weight) {
        case FontWeight::Light: return PANGO_WEIGHT_LIGHT;
        case FontWeight::Regular: return PANGO_WEIGHT_NORMAL;
        case FontWeight::Medium: return PANGO_WEIGHT_MEDIUM;
        case FontWeight::Semibold: return PANGO_WEIGHT_SEMIBOLD;
        case FontWeight::Bold: return PANGO_WEIGHT_BOLD;
    }
    // Reached just for a value outside the enumerators; the switch has no default, so the compiler
    // can still warn about a missing one.
    return PANGO_WEIGHT_NORMAL;
}

// Maps a 0 to 1 component to Pango's 16-bit range, clamping first so that the cast cannot wrap:
// 0.5 gives 32768 and 1.2 gives 65535. A NaN becomes 0, because fmax returns its other argument.
guint16 channel(double value) { return guint16(std::lround(std::fmin(1.0, std::fmax(0.0, value)) * 65535)); }

// The size, in pixels, of the desktop's font as GTK has it when nobody changed it: 10 points at
// 96 dots an inch. The views' text sizes are drawn at this font size.
constexpr double kDesignedFontPixels = 10.0 * 96.0 / 72.0;

// How much larger than designed the user wants text: the desktop's font setting, at the
// resolution its text scaling sets, against GTK's default. Taken from the settings rather than
// from a widget's own font, which a style sheet may have sized already.
double userTextScale(GtkWidget* widget) {
    gchar* name = nullptr;
    // g_object_get hands over a copy of the string, which is why it is freed below once it has
    // been parsed.
    g_object_get(gtk_widget_get_settings(widget), "gtk-font-name", &name, nullptr);
    PangoFontDescription* font = pango_font_description_from_string(name ? name : "");
    g_free(name);
    // Pango keeps font sizes in units of 1/PANGO_SCALE, whether they are points or pixels.
    double size = double(pango_font_description_get_size(font)) / PANGO_SCALE;
    const bool absolute = pango_font_description_get_size_is_absolute(font);
    pango_font_description_free(font);
    // A font name that states no size gives 0 here; text then keeps its designed size instead of
    // vanishing.
    if (size <= 0) return 1.0;
    // A size in points needs the screen's resolution to become pixels, while an absolute size is
    // in pixels already. At 96 dots an inch, 12 points become 16 pixels, and 16 / 13.33 gives a
    // scale of 1.2. At 120 dots, the default 10 points become 16.67 pixels, a scale of 1.25.
    if (!absolute) {
        // GDK reports -1 when no resolution has been set, hence the fallback to 96.
        const double resolution = gdk_screen_get_resolution(gtk_widget_get_screen(widget));
        size *= (resolution > 0 ? resolution : 96.0) / 72.0;
    }
    return size / kDesignedFontPixels;
}

// The attributes of a whole text as a Pango list, sized for the user by `scale`
// (userTextScale); the caller unrefs it.
PangoAttrList* pangoAttributes(const TextAttributes& attributes, double scale) {
    // Inserting an attribute gives it to the list, so unreffing the list frees them all.
    // Attributes made without a range cover the whole text.
    PangoAttrList* list = pango_attr_list_new();
    // Window units are pixels, so the size is absolute rather than in points.
    pango_attr_list_insert(list, pango_attr_size_new_absolute(int(attributes.fontSize * scale * PANGO_SCALE)));
    pango_attr_list_insert(list, pango_attr_weight_new(pangoWeight(attributes.weight)));
    const Color& c = attributes.color;
    pango_attr_list_insert(list, pango_attr_foreground_new(channel(c.red), channel(c.green), channel(c.blue)));
    // Pango's alpha starts at 1, with 0 meaning that none is set, so a fully transparent colour is
    // passed as 1 to keep it from being drawn opaque.
    pango_attr_list_insert(list, pango_attr_foreground_alpha_new(std::max<guint16>(1, channel(c.alpha))));
    // Without extra spacing the font's own line height stands. Otherwise the line is taken as 1.25
    // times the font size plus the spacing, all scaled: size 13 with spacing 4 at scale 1.2 gives
    // (16.25 + 4) * 1.2 = 24.3 pixels.
    if (attributes.lineSpacing > 0) {
        double lineHeight = (attributes.fontSize * 1.25 + attributes.lineSpacing) * scale;
        pango_attr_list_insert(list, pango_attr_line_height_new_absolute(int(lineHeight * PANGO_SCALE)));
    }
    return list;
}

// The first key holds the label's own copy of its TextAttributes; the second marks a label whose
// style-updated handler is already connected.
constexpr const char* kTextAttributesKey = "corlith-text-attributes";
constexpr const char* kFollowsStyleKey = "corlith-text-follows-style";

// Rebuilds the label's Pango list from the stored attributes and the current user scale. It reads
// nothing but the label, so the signal handler can run it at a time when no view is being updated.
void applyUserSizedAttributes(GtkWidget* label) {
    auto* attributes = static_cast<const TextAttributes*>(g_object_get_data(G_OBJECT(label), kTextAttributesKey));
    if (!attributes) {
        gtk_label_set_attributes(GTK_LABEL(label), nullptr);
        return;
    }
    PangoAttrList* list = pangoAttributes(*attributes, userTextScale(label));
    gtk_label_set_attributes(GTK_LABEL(label), list);
    // The label took its own reference to the list, so ours is given up here.
    pango_attr_list_unref(list);
}

// Connected without a peer as its data, so the disconnect in ~GtkViewPeer leaves it alone; it
// lasts as long as the label does.
void onLabelStyleUpdated(GtkWidget* label, gpointer) { applyUserSizedAttributes(label); }

// Gives the GtkLabel `label` the attributes of a text of ours (none: GTK's own), at the user's
// text size now and again whenever the label's style changes, as it does when the user changes
// the desktop's font or its text scaling while the window is open: every text of ours goes
// through here.
void setUserSizedAttributes(GtkWidget* label, const TextAttributes* attributes) {
    // This function runs on every content update, so the flag keeps a second handler from being
    // connected to the same label.
    if (!g_object_get_data(G_OBJECT(label), kFollowsStyleKey)) {
        g_object_set_data(G_OBJECT(label), kFollowsStyleKey, GINT_TO_POINTER(1));
        g_signal_connect(label, "style-updated", G_CALLBACK(onLabelStyleUpdated), nullptr);
    }
    // A copy is stored because the style can change long after the caller's attributes are gone.
    // Storing a new value deletes the previous copy, and destroying the label deletes the last
    // one; null removes the entry, which makes applyUserSizedAttributes clear the label's
    // attributes.
    g_object_set_data_full(G_OBJECT(label), kTextAttributesKey, attributes ? new TextAttributes(*attributes) : nullptr,
                           [](gpointer copy) { delete static_cast<TextAttributes*>(copy); });
    applyUserSizedAttributes(label);
}

// Adds the outline to the current path from the origin and leaves painting to the caller.
void roundedRectangle(cairo_t* cr, double width, double height, double radius) {
    // A radius over half the shorter side would make the corner arcs overlap: 10 on a 12 by 40 box
    // is cut to 6.
    radius = std::fmin(radius, std::fmin(width, height) / 2);
    if (radius <= 0) {
        cairo_rectangle(cr, 0, 0, width, height);
        return;
    }
    // Starts afresh, so that cairo draws no line from an earlier point to the first arc. The four
    // arcs then run clockwise from the top right corner, and cairo joins each to the next with a
    // straight edge.
    cairo_new_sub_path(cr);
    cairo_arc(cr, width - radius, radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, width - radius, height - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, radius, height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// A plain view: a GtkFixed that holds the subviews, painting the background colour first.
class ContainerPeer : public GtkViewPeer {
public:
    explicit ContainerPeer(View& view) : GtkViewPeer(view, gtk_fixed_new()) {
        g_signal_connect(widget(), "draw", G_CALLBACK(onDraw), this);
    }
    ~ContainerPeer() override {
        // The children belong to their own peers; keep GTK from destroying them with us.
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget()));
        for (GList* child = children; child; child = child->next)
            gtk_container_remove(GTK_CONTAINER(widget()), GTK_WIDGET(child->data));
        g_list_free(children);
    }
    GtkWidget* container() const override { return widget(); }

private:
    // Runs ahead of GtkFixed's own drawing, which paints the children. Both paths return FALSE,
    // because TRUE would end the signal there and the subviews would not be drawn.
    static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
        const View& view = static_cast<ContainerPeer*>(self)->mView;
        if (!view.backgroundColor()) return FALSE;
        const Color& c = *view.backgroundColor();
        cairo_save(cr);
        roundedRectangle(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
                         view.cornerRadius());
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
        cairo_fill(cr);
        cairo_restore(cr);
        return FALSE;
    }
};

class LabelPeer : public GtkViewPeer {
public:
    explicit LabelPeer(Label& label) : GtkViewPeer(label, gtk_label_new(nullptr)) {
        GtkLabel* gtkLabel = GTK_LABEL(widget());
        gtk_label_set_line_wrap(gtkLabel, TRUE);
        // Wraps between words where it can, and inside a word that is too long for a line of its
        // own.
        gtk_label_set_line_wrap_mode(gtkLabel, PANGO_WRAP_WORD_CHAR);
        gtk_label_set_yalign(gtkLabel, 0.5f);
    }

protected:
    void updateContent() override {
        auto& label = static_cast<Label&>(mView);
        GtkLabel* gtkLabel = GTK_LABEL(widget());
        const AttributedString& text = label.attributedText();
        // Set as plain text rather than markup, so characters such as < and & appear as they are.
        gtk_label_set_text(gtkLabel, text.text.c_str());
        setUserSizedAttributes(widget(), &text.attributes);
        // GTK mirrors xalign itself in a right-to-left interface.
        switch (label.alignment()) {
            // In each case xalign places the text block inside the widget, while justify lines up
            // the wrapped lines with one another; a label of several lines needs both.
            case TextAlignment::Leading:
                gtk_label_set_xalign(gtkLabel, 0.0f);
                gtk_label_set_justify(gtkLabel, GTK_JUSTIFY_LEFT);
                break;
            case TextAlignment::Center:
                gtk_label_set_xalign(gtkLabel, 0.5f);
                gtk_label_set_justify(gtkLabel, GTK_JUSTIFY_CENTER);
                break;
            case TextAlignment::Trailing:
                gtk_label_set_xalign(gtkLabel, 1.0f);
                gtk_label_set_justify(gtkLabel, GTK_JUSTIFY_RIGHT);
                break;
        }
    }
};

// A pixbuf of `image` fitted to `target` as `scaling` asks; the caller unrefs it.
GdkPixbuf* renderImage(const Image& image, Size target, ImageScaling scaling) {
    // The source belongs to the cache in loadPixbuf, so it must be neither changed nor unreffed
    // here.
    GdkPixbuf* source = loadPixbuf(image.path());
    if (!source) return nullptr;
    double width = gdk_pixbuf_get_width(source);
    double height = gdk_pixbuf_get_height(source);
    double drawnWidth = width;
    double drawnHeight = height;
    // AxesIndependently stretches to the target, ProportionallyUpOrDown keeps the aspect ratio,
    // and other values keep the image's own size.
    if (scaling == ImageScaling::AxesIndependently) {
        drawnWidth = target.width;
        drawnHeight = target.height;
    } else if (scaling == ImageScaling::ProportionallyUpOrDown) {
        // The smaller ratio makes the whole image fit: 200 by 100 into 50 by 50 gives min(0.25,
        // 0.5) = 0.25, so it is drawn 50 by 25.
        double factor = std::fmin(target.width / width, target.height / height);
        drawnWidth = width * factor;
        drawnHeight = height * factor;
    }
    // Scaling needs at least one pixel a side, and a view that has not been laid out yet may have
    // an empty frame.
    int w = std::max(1, pixels(drawnWidth));
    int h = std::max(1, pixels(drawnHeight));
    // With no change of size the cached pixbuf itself is returned with one more reference, so the
    // caller's unref balances in both cases.
    GdkPixbuf* scaled = (w == int(width) && h == int(height)) ? GDK_PIXBUF(g_object_ref(source))
                                                              : gdk_pixbuf_scale_simple(source, w, h, GDK_INTERP_HYPER);
    if (!image.isMirrored()) return scaled;
    // Flipping left to right makes a new pixbuf, which leaves the cached image unmirrored for
    // other users.
    GdkPixbuf* flipped = gdk_pixbuf_flip(scaled, TRUE);
    g_object_unref(scaled);
    return flipped;
}

class ImageViewPeer : public GtkViewPeer {
public:
    explicit ImageViewPeer(ImageView& view) : GtkViewPeer(view, gtk_image_new()) {}

protected:
    // Describes what should be shown as a key of path, mirroring, pixel size and scaling, and
    // stops when it equals the last one. That spares a costly rescale on updates that change
    // something else. Whatever else comes to affect the drawn image must be added to the key.
    void updateContent() override {
        auto& view = static_cast<ImageView&>(mView);
        std::string key;
        if (view.image())
            key = view.image()->path() + (view.image()->isMirrored() ? "|m|" : "|u|") +
                  std::to_string(pixels(view.frame().width())) + "x" + std::to_string(pixels(view.frame().height())) +
                  "|" + std::to_string(int(view.scaling()));
        // A new peer starts with an empty key, the same as for no image, so a view without an
        // image stops here with its fresh, empty GtkImage.
        if (key == mShown) return;
        // Recorded before rendering, so an image that fails to load is not tried again by this
        // view until its key changes.
        mShown = key;
        if (!view.image()) {
            gtk_image_clear(GTK_IMAGE(widget()));
            return;
        }
        GdkPixbuf* pixbuf = renderImage(*view.image(), view.frame().size, view.scaling());
        gtk_image_set_from_pixbuf(GTK_IMAGE(widget()), pixbuf);
        if (pixbuf) g_object_unref(pixbuf);
    }

private:
    std::string mShown;
};

class ProgressBarPeer : public GtkViewPeer {
public:
    explicit ProgressBarPeer(ProgressBar& bar) : GtkViewPeer(bar, gtk_progress_bar_new()) {
        setStyleClass(widget(), "corlith-progress", true);
    }

protected:
    void updateContent() override {
        // GTK's accessible for the bar reports this fraction as its value.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget()), static_cast<ProgressBar&>(mView).fraction());
    }
};

// A GtkButton around a box with an image and a label of its own, so that their order and packing
// can follow the model. The three inner widgets belong to the GTK button and are valid as long as
// it is.
class ButtonPeer : public GtkViewPeer {
public:
    explicit ButtonPeer(Button& button) : GtkViewPeer(button, gtk_button_new()) {
        mBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        // The order of image and title is worked out here, in screen terms.
        gtk_widget_set_direction(mBox, GTK_TEXT_DIR_LTR);
        mImage = gtk_image_new();
        mLabel = gtk_label_new(nullptr);
        gtk_container_add(GTK_CONTAINER(mBox), mImage);
        gtk_container_add(GTK_CONTAINER(mBox), mLabel);
        gtk_container_add(GTK_CONTAINER(widget()), mBox);
        // The image is left hidden at first; updateContent shows it when the button has one.
        gtk_widget_show(mBox);
        gtk_widget_show(mLabel);
        g_signal_connect(widget(), "clicked", G_CALLBACK(onClicked), this);
        g_signal_connect(widget(), "focus-in-event", G_CALLBACK(onFocusIn), this);
        g_signal_connect(widget(), "realize", G_CALLBACK(onRealize), this);
    }

protected:
    // Rereads the whole button each time, so a property that was turned off is undone as surely as
    // one turned on is applied.
    void updateContent() override {
        auto& button = static_cast<Button&>(mView);
        bool link = button.style() == ButtonStyle::Link;
        setStyleClass(widget(), "corlith-push", !link);
        setStyleClass(widget(), "corlith-link", link);
        setStyleClass(widget(), "corlith-default", button.isDefaultButton());
        gtk_button_set_relief(GTK_BUTTON(widget()), link ? GTK_RELIEF_NONE : GTK_RELIEF_NORMAL);
        gtk_widget_set_sensitive(widget(), button.isEnabled());

        gtk_label_set_text(GTK_LABEL(mLabel), button.title().c_str());
        // A button without an attributed title passes null, which returns its label to GTK's own
        // font and colour.
        setUserSizedAttributes(mLabel, button.attributedTitle() ? &button.attributedTitle()->attributes : nullptr);

        if (button.image()) {
            GdkPixbuf* pixbuf = renderImage(*button.image(), button.image()->size(), ImageScaling::None);
            // The GtkImage keeps its own reference to the pixbuf; a null one, from a failed load,
            // leaves the image empty.
            gtk_image_set_from_pixbuf(GTK_IMAGE(mImage), pixbuf);
            if (pixbuf) g_object_unref(pixbuf);
            gtk_widget_show(mImage);
        } else {
            gtk_widget_hide(mImage);
        }
        bool leading = button.imagePosition() == ImagePosition::Leading;
        bool rightToLeft = userInterfaceLayoutDirection() == LayoutDirection::RightToLeft;
        // Leading means left in a left-to-right interface and right otherwise. With a leading
        // image, true != false puts it at position 0; in a right-to-left interface true != true is
        // false, and it goes to position 1, after the title.
        bool imageOnLeft = leading != rightToLeft;
        gtk_box_reorder_child(GTK_BOX(mBox), mImage, imageOnLeft ? 0 : 1);
        // A title alone sits in the middle; an image that does not hug its title goes to the edge.
        bool hug = button.imageHugsTitle() || !button.image();
        gtk_widget_set_halign(mBox, hug ? GTK_ALIGN_CENTER : GTK_ALIGN_FILL);
        // When the image does not hug the title, the box fills the button and the label takes the
        // spare width, which pushes the image to its edge. Otherwise the label keeps its natural
        // width and the box is centred as a unit.
        gtk_box_set_child_packing(GTK_BOX(mBox), mLabel, !hug, TRUE, 0, GTK_PACK_START);
        applyCursor();
    }

private:
    // The button's event window exists only while the widget is realized, so a call before that
    // does nothing and onRealize makes up for it. A null cursor makes the window use its parent's,
    // which undoes an earlier pointing hand.
    void applyCursor() {
        GdkWindow* eventWindow = gtk_button_get_event_window(GTK_BUTTON(widget()));
        if (!eventWindow) return;
        GdkCursor* cursor = nullptr;
        if (mView.cursor() == Cursor::PointingHand)
            cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget()), "pointer");
        gdk_window_set_cursor(eventWindow, cursor);
        // The GDK window holds its own reference to the cursor.
        if (cursor) g_object_unref(cursor);
    }

    static void onClicked(GtkButton*, gpointer self) {
        static_cast<Button&>(static_cast<ButtonPeer*>(self)->mView).performClick();
    }
    // Tells the model about focus that GTK moved by itself, by a click for instance. FALSE lets
    // GTK carry on with its own focus handling.
    static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
        View& view = static_cast<ButtonPeer*>(self)->mView;
        if (Window* window = view.window()) window->noteFocusFromBackend(&view);
        return FALSE;
    }
    static void onRealize(GtkWidget*, gpointer self) { static_cast<ButtonPeer*>(self)->applyCursor(); }

    GtkWidget* mBox;
    GtkWidget* mImage;
    GtkWidget* mLabel;
};

}  // namespace

// Returns a pixbuf the cache owns, so callers that want to keep it must take their own reference.
// Loaded pixbufs stay for the life of the process. A failure is not cached: null is returned, and
// the next request for that path tries the file and warns again. The map has no lock, so calls
// must stay on one thread.
GdkPixbuf* loadPixbuf(const std::string& path) {
    static std::map<std::string, GdkPixbuf*> cache;
    auto it = cache.find(path);
    if (it != cache.end()) return it->second;
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!pixbuf) {
        platform::Diagnostic(platform::DiagnosticSeverity::Warning)
            << "Cannot load image " << path << ": " << (error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return nullptr;
    }
    cache[path] = pixbuf;
    return pixbuf;
}

GtkViewPeer::GtkViewPeer(View& view, GtkWidget* widget) : mView(view), mWidget(widget) {
    // New widgets come with a floating reference; sinking it makes this peer an owner. That is
    // what keeps the widget alive while subviewsChanged() or a dying parent takes it out of its
    // container.
    g_object_ref_sink(mWidget);
    // Stored as a View pointer, the exact type viewOf() casts back to; storing a pointer to a
    // derived class here could break that cast.
    g_object_set_data(G_OBJECT(mWidget), kViewKey, &view);
    if (!view.identifier().empty()) gtk_widget_set_name(mWidget, view.identifier().c_str());
}

GtkViewPeer::~GtkViewPeer() {
    // Subclasses connect their signals with the peer as data, so this one call removes them all
    // before GTK could call into a destroyed peer.
    g_signal_handlers_disconnect_by_data(mWidget, this);
    // From here on viewOf() gives null for the widget, even if something else still holds a
    // reference to it.
    g_object_set_data(G_OBJECT(mWidget), kViewKey, nullptr);
    if (GtkWidget* parent = gtk_widget_get_parent(mWidget)) gtk_container_remove(GTK_CONTAINER(parent), mWidget);
    g_object_unref(mWidget);
}

// Gives null both for a view without a peer and for a peer of another backend.
GtkViewPeer* GtkViewPeer::of(const View& view) { return dynamic_cast<GtkViewPeer*>(view.peer()); }

View* GtkViewPeer::viewOf(GtkWidget* widget) {
    return widget ? static_cast<View*>(g_object_get_data(G_OBJECT(widget), kViewKey)) : nullptr;
}

// Brings the widget in line with its view, without descending into the subviews.
void GtkViewPeer::update() {
    const Rect& frame = mView.frame();
    View* superview = mView.superview();
    GtkViewPeer* parent = superview ? of(*superview) : nullptr;
    GtkWidget* fixed = parent ? parent->container() : nullptr;
    // Moves the widget just when it already sits in the superview's GtkFixed. A root view, or one
    // not placed yet, is skipped; subviewsChanged() puts the latter at its frame position.
    if (fixed && gtk_widget_get_parent(mWidget) == fixed)
        gtk_fixed_move(GTK_FIXED(fixed), mWidget, pixels(frame.minX()), pixels(frame.minY()));
    // GTK reads -1 as the widget's natural size, so negative sizes are raised to 0.
    gtk_widget_set_size_request(mWidget, std::max(0, pixels(frame.width())), std::max(0, pixels(frame.height())));
    gtk_widget_set_visible(mWidget, !mView.isHidden());
    setAccessibilityHidden(mWidget, mView.isAccessibilityHidden());
    updateContent();
}

// Makes the GtkFixed hold exactly the widgets of the current subviews, in their order, and then
// updates each of them. Subviews that have no GTK peer are left out.
void GtkViewPeer::subviewsChanged() {
    GtkWidget* fixed = container();
    if (!fixed) return;
    std::vector<GtkViewPeer*> wanted;
    for (auto& subview : mView.subviews())
        if (GtkViewPeer* peer = of(*subview)) wanted.push_back(peer);

    std::vector<GtkWidget*> current;
    GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
    for (GList* child = children; child; child = child->next) current.push_back(GTK_WIDGET(child->data));
    g_list_free(children);

    // Both content and order must match. Re-putting is skipped when they do, since taking a widget
    // out unrealizes it and costs it the keyboard focus.
    bool same = current.size() == wanted.size();
    for (size_t i = 0; same && i < current.size(); ++i) same = current[i] == wanted[i]->widget();
    if (!same) {
        // GtkFixed draws in the order children were put: re-put them all in the model's order.
        for (GtkWidget* child : current) gtk_container_remove(GTK_CONTAINER(fixed), child);
        for (GtkViewPeer* peer : wanted) {
            // A view moved here from another superview may still sit in its old container, and GTK
            // refuses to add a widget that has a parent.
            if (GtkWidget* old = gtk_widget_get_parent(peer->widget()))
                gtk_container_remove(GTK_CONTAINER(old), peer->widget());
            const Rect& frame = peer->mView.frame();
            gtk_fixed_put(GTK_FIXED(fixed), peer->widget(), pixels(frame.minX()), pixels(frame.minY()));
        }
    }
    for (GtkViewPeer* peer : wanted) peer->update();
}

// A grab that changes the focus comes back through the window's set-focus signal, where onSetFocus
// reports it to the model.
void GtkViewPeer::focus() { gtk_widget_grab_focus(mWidget); }

// Chooses the peer by the view's dynamic type; a view that is none of these four becomes a
// container that can hold subviews.
std::unique_ptr<IViewPeer> makeGtkViewPeer(View& view) {
    if (auto* label = dynamic_cast<Label*>(&view)) return std::make_unique<LabelPeer>(*label);
    if (auto* image = dynamic_cast<ImageView*>(&view)) return std::make_unique<ImageViewPeer>(*image);
    if (auto* bar = dynamic_cast<ProgressBar*>(&view)) return std::make_unique<ProgressBarPeer>(*bar);
    if (auto* button = dynamic_cast<Button*>(&view)) return std::make_unique<ButtonPeer>(*button);
    return std::make_unique<ContainerPeer>(view);
}

GtkWindowPeer::GtkWindowPeer(Window& window) : mModel(window) {
    mWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_resizable(GTK_WINDOW(mWindow), FALSE);
    gtk_window_set_position(GTK_WINDOW(mWindow), GTK_WIN_POS_CENTER);
    gtk_window_set_focus_visible(GTK_WINDOW(mWindow), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(mWindow), "corlith-window");
    mBackgroundCss = gtk_css_provider_new();
    // A provider added to one widget's style context styles that widget alone, so windows can
    // differ in colour. The priority puts it just above style sheets added at application level.
    gtk_style_context_add_provider(gtk_widget_get_style_context(mWindow), GTK_STYLE_PROVIDER(mBackgroundCss),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    mOverlay = gtk_overlay_new();
    mSheetBox = gtk_event_box_new();
    // The box paints nothing of its own but still has an input window, which is how it can catch
    // clicks. It stays hidden until sheetChanged() finds a sheet.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(mSheetBox), FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(mOverlay), mSheetBox);
    gtk_container_add(GTK_CONTAINER(mWindow), mOverlay);
    gtk_widget_show(mOverlay);
    g_signal_connect(mWindow, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(mWindow, "key-press-event", G_CALLBACK(onKeyPress), this);
    g_signal_connect(mWindow, "set-focus", G_CALLBACK(onSetFocus), this);
    // Connected after the default handler, so the count goes up once the window's contents have
    // been drawn.
    g_signal_connect_after(mWindow, "draw", G_CALLBACK(onDrawn), this);
}

GtkWindowPeer::~GtkWindowPeer() {
    g_signal_handlers_disconnect_by_data(mWindow, this);
    // The root views may outlive the window: take their widgets out before it goes.
    for (GtkWidget* holder : {mOverlay, mSheetBox}) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(holder));
        // The overlay also lists mSheetBox as a child. It is kept in place, because the next round
        // of the outer loop still has to empty it.
        for (GList* child = children; child; child = child->next)
            if (child->data != mSheetBox) gtk_container_remove(GTK_CONTAINER(holder), GTK_WIDGET(child->data));
        g_list_free(children);
    }
    g_object_unref(mBackgroundCss);
    gtk_widget_destroy(mWindow);
}

// Safe to repeat: a widget that has a parent is left where it is, and a root view without a GTK
// peer is passed over until a later call. The model must have both a content view and a sheet
// layer, as both are dereferenced.
void GtkWindowPeer::attachRootViews() {
    if (GtkViewPeer* content = GtkViewPeer::of(*mModel.contentView()))
        if (!gtk_widget_get_parent(content->widget())) gtk_container_add(GTK_CONTAINER(mOverlay), content->widget());
    if (GtkViewPeer* sheet = GtkViewPeer::of(*mModel.sheetLayer()))
        if (!gtk_widget_get_parent(sheet->widget())) gtk_container_add(GTK_CONTAINER(mSheetBox), sheet->widget());
}

void GtkWindowPeer::update() {
    attachRootViews();
    gtk_window_set_title(GTK_WINDOW(mWindow), mModel.title().c_str());
    const Color& c = mModel.backgroundColor();
    char css[160];
    snprintf(css, sizeof css, "window.corlith-window { background-color: rgba(%d,%d,%d,%.3f); }", pixels(c.red * 255),
             pixels(c.green * 255), pixels(c.blue * 255), c.alpha);
    // Loading replaces what the provider held, so repeated updates do not pile up rules.
    gtk_css_provider_load_from_data(mBackgroundCss, css, -1, nullptr);
    Size size = mModel.contentSize();
    // A window that cannot be resized by the user takes its size from what its content requests,
    // so the overlay's request sets it.
    gtk_widget_set_size_request(mOverlay, pixels(size.width), pixels(size.height));
    // gtk_window_resize accepts only sizes above zero.
    gtk_window_resize(GTK_WINDOW(mWindow), std::max(1, pixels(size.width)), std::max(1, pixels(size.height)));
    Application* app = Application::current();
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(mWindow), app && app->activationPolicy() != ActivationPolicy::Regular);
    bool visible = gtk_widget_get_visible(mWindow);
    // Acts just on a change of visibility; presenting on every update would keep raising a window
    // the user had put behind others.
    if (mModel.isVisible() && !visible)
        gtk_window_present(GTK_WINDOW(mWindow));
    else if (!mModel.isVisible() && visible)
        gtk_widget_hide(mWindow);
}

void GtkWindowPeer::sheetChanged() {
    attachRootViews();
    gtk_widget_set_visible(mSheetBox, mModel.attachedSheet() != nullptr);
}

gboolean GtkWindowPeer::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    // The model decides; it hides the window itself when it closes.
    static_cast<GtkWindowPeer*>(self)->mModel.performClose();
    // TRUE stops GTK's default answer to a close request, which destroys the window while the
    // model still uses it.
    return TRUE;
}

// Runs before GtkWindow passes the key to the focused widget: TRUE ends the event here, FALSE lets
// GTK go on with it.
gboolean GtkWindowPeer::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
    Window& model = static_cast<GtkWindowPeer*>(self)->mModel;
    // The mask drops Caps Lock and Num Lock, and the lower-cased key value makes Ctrl+Q and Ctrl+W
    // work with Caps Lock on. Since the modifiers must equal Control exactly, Ctrl+Shift+Q does
    // not quit.
    guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    guint key = gdk_keyval_to_lower(event->keyval);
    if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_q) {
        if (Application* app = Application::current()) app->terminate();
        return TRUE;
    }
    if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_w) {
        model.performClose();
        return TRUE;
    }
    bool shift = (modifiers & GDK_SHIFT_MASK) != 0;
    switch (event->keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_ISO_Enter: return model.handleKey(Key::Return);
        case GDK_KEY_Escape: return model.handleKey(Key::Escape);
        case GDK_KEY_Tab:
        case GDK_KEY_KP_Tab:
            // The model's key-view loop is the only one: GTK's own focus chain never runs.
            model.handleKey(shift ? Key::BackTab : Key::Tab);
            return TRUE;
        // X11 keyboard layouts commonly send this key value for Shift+Tab, so it means backwards
        // without a look at the modifiers.
        case GDK_KEY_ISO_Left_Tab: model.handleKey(Key::BackTab); return TRUE;
        // A space the model declines goes on to the focused widget, unless a sheet is attached.
        case GDK_KEY_space: return model.handleKey(Key::Space) || model.attachedSheet() != nullptr;
        default:
            // Nothing may reach the content behind a sheet.
            return model.attachedSheet() != nullptr;
    }
}

// The widget is null when focus is cleared, and it may be one that carries no view; viewOf()
// returns null for both and the model is not told.
void GtkWindowPeer::onSetFocus(GtkWindow*, GtkWidget* widget, gpointer self) {
    if (View* view = GtkViewPeer::viewOf(widget)) static_cast<GtkWindowPeer*>(self)->mModel.noteFocusFromBackend(view);
}

gboolean GtkWindowPeer::onDrawn(GtkWidget*, cairo_t*, gpointer self) {
    ++static_cast<GtkWindowPeer*>(self)->mDrawCount;
    return FALSE;
}

}  // namespace platform::ui
