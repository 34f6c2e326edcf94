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
  drop_navigation_entries(menu);
  // Nothing left: no empty menu pops up.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

void drop_navigation_entries(WebKitContextMenu* menu) {
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    if (is_navigation(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  // A separator stays only after an entry that is not one: the leading ones and the second of
  // two in a row go; a last one left at the end goes after.
  bool after_entry = false;
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && !after_entry) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    after_entry = !separator;
    ++i;
  }
  if (guint count = webkit_context_menu_get_n_items(menu); count > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, count - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
}

void keep_page_context_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace qel::shell::gtk
