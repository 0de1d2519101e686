#pragma once

// Answers the message and file-chooser dialogs that a handler runs modally, so a test can drive
// a real run() without a person, and records how each dialog looked.

#include "support/gui_support.h"

#include <gtk/gtk.h>
#include <gtkmm.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace morvak::test {

struct SeenDialog {
    std::string title;
    std::string text;           // message dialogs
    std::string secondary_text; // message dialogs
    GtkMessageType type = GTK_MESSAGE_OTHER;
    bool is_message = false;
    bool is_chooser = false;
    GtkFileChooserAction chooser_action = GTK_FILE_CHOOSER_ACTION_OPEN;
    bool modal = false;
    GtkWindow* transient_for = nullptr;
    // The responses its buttons give (OK, Cancel, Yes, No, Close, Accept, in that order when
    // present) and those buttons' labels.
    std::vector<int> responses;
    std::vector<std::string> labels;
};

class DialogWatch {
public:
    // `answer` is called once per new dialog and returns the response to give it, or
    // GTK_RESPONSE_NONE when it has ended the dialog itself (say, by closing its window).
    using Answer = std::function<int(GtkDialog*, const SeenDialog&)>;

    // With `any_dialog`, every dialog is answered, not only message dialogs and file choosers.
    explicit DialogWatch(Answer answer, bool any_dialog = false)
        : answer_(std::move(answer)), any_dialog_(any_dialog) {
        timer_ = Glib::signal_timeout().connect(
            [this] {
                tick();
                return true;
            },
            15);
    }
    // Gives every dialog the same response.
    explicit DialogWatch(int response, bool any_dialog = false)
        : DialogWatch([response](GtkDialog*, const SeenDialog&) { return response; }, any_dialog) {}
    ~DialogWatch() { timer_.disconnect(); }
    DialogWatch(const DialogWatch&) = delete;
    DialogWatch& operator=(const DialogWatch&) = delete;

    std::vector<SeenDialog> seen;

private:
    bool wanted(GtkWidget* w) const {
        return GTK_IS_DIALOG(w) && gtk_widget_get_visible(w) &&
               (any_dialog_ || GTK_IS_MESSAGE_DIALOG(w) || GTK_IS_FILE_CHOOSER_DIALOG(w));
    }

    void tick() {
        std::set<GtkWidget*> present;
        std::set<GtkWindow*> covered; // dialogs under a visible child dialog wait for it
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            auto* w = GTK_WIDGET(l->data);
            present.insert(w);
            if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(w)) {
                if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(w))) {
                    covered.insert(parent);
                }
            }
        }
        for (GList* l = all; l; l = l->next) {
            auto* w = GTK_WIDGET(l->data);
            if (handled_.count(w) || covered.count(GTK_WINDOW(w)) || !wanted(w)) {
                continue;
            }
            handled_.insert(w);
            SeenDialog d = describe(GTK_DIALOG(w));
            seen.push_back(d);
            // The dialog that ran this one may run again once it is answered (a refused save
            // re-runs the dialog), so it becomes answerable again.
            handled_.erase(GTK_WIDGET(d.transient_for));
            const int response = answer_(GTK_DIALOG(w), d);
            if (response != GTK_RESPONSE_NONE) {
                gtk_dialog_response(GTK_DIALOG(w), response);
            }
            break; // one answer per tick, so the answered dialog's loop can end first
        }
        g_list_free(all);
        // A destroyed dialog's address may be reused by the next one.
        for (auto it = handled_.begin(); it != handled_.end();) {
            it = present.count(*it) ? std::next(it) : handled_.erase(it);
        }
    }

    static SeenDialog describe(GtkDialog* dialog) {
        SeenDialog d;
        if (const char* t = gtk_window_get_title(GTK_WINDOW(dialog))) {
            d.title = t;
        }
        d.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
        d.transient_for = gtk_window_get_transient_for(GTK_WINDOW(dialog));
        if (GTK_IS_MESSAGE_DIALOG(dialog)) {
            d.is_message = true;
            gchar* text = nullptr;
            gchar* secondary = nullptr;
            g_object_get(dialog, "text", &text, "secondary-text", &secondary, "message-type",
                         &d.type, nullptr);
            d.text = text ? text : "";
            d.secondary_text = secondary ? secondary : "";
            g_free(text);
            g_free(secondary);
        }
        if (GTK_IS_FILE_CHOOSER_DIALOG(dialog)) {
            d.is_chooser = true;
            d.chooser_action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog));
        }
        for (int r : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_YES, GTK_RESPONSE_NO,
                      GTK_RESPONSE_CLOSE, GTK_RESPONSE_ACCEPT}) {
            if (GtkWidget* b = gtk_dialog_get_widget_for_response(dialog, r)) {
                d.responses.push_back(r);
                const char* label =
                    GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : nullptr;
                d.labels.push_back(label ? label : "");
            }
        }
        return d;
    }

    Answer answer_;
    bool any_dialog_ = false;
    sigc::connection timer_;
    std::set<GtkWidget*> handled_;
};

} // namespace morvak::test
