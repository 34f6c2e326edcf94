#pragma once
// The web view's own context menu in the program's window: the page is the whole program, so the
// browser's way about (back, forward, stop, reload) has no place in it. A reload would start the
// program's page over in the middle of its work; the editing entries stay.

#include <webkit2/webkit2.h>

namespace qel::shell::gtk {

// Takes the navigation entries out of every context menu `view` shows; a menu left empty is not
// shown at all.
void keep_page_context_menu(WebKitWebView* view);

// What that does to one menu: the navigation entries go, and so does every separator that no
// longer stands between two entries.
void drop_navigation_entries(WebKitContextMenu* menu);

}  // namespace qel::shell::gtk
