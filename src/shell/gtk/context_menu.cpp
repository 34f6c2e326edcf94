#include "shell/gtk/context_menu.hpp"

namespace qel::shell::gtk {

namespace {

bool is_navigation(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    if (is_navigation(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  // Separators that now stand at an end, or next to each other, go as well.
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    if (!webkit_context_menu_item_is_separator(item)) continue;
    guint count = webkit_context_menu_get_n_items(menu);
    bool at_end = i == 0 || i + 1 == count;
    bool doubled = !at_end && webkit_context_menu_item_is_separator(webkit_context_menu_get_item_at_position(menu, i + 1));
    if (at_end || doubled) webkit_context_menu_remove(menu, item);
  }
  // Nothing left: no empty menu pops up.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

void keep_page_context_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace qel::shell::gtk
