/*
 * Keeps drags of file lists from other programs away from a web view: handlers on the view's drag
 * signals accept such drags as copies, fetch their uri-list on drop and pass the local paths to
 * the callback stored on the view. Each view's state is object data under kStateKey, which the
 * view owns and deletes with itself. A drop is recorded at drag-drop so that the
 * drag-data-received handler can tell data the shell asked for from data the engine asked for.
 */
#include "shell/gtk/file_drops.hpp"

#include <algorithm>
#include <memory>

#include "shell/gtk/gobject_ptr.hpp"

namespace mirevane::shell::gtk {
namespace {

constexpr const char* kStateKey = "mirevane-file-drops";
constexpr const char* kUriList = "text/uri-list";

// `on_drop` may be empty; the handler checks it before calling.
struct DropState {
  DroppedFiles on_drop;
  // Drops whose data the shell asked for; compared only, never dereferenced.
  std::vector<const GdkDragContext*> taken;
};

DropState* state_of(GtkWidget* view) {
  return static_cast<DropState*>(g_object_get_data(G_OBJECT(view), kStateKey));
}

bool offers_uri_list(GdkDragContext* context) {
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
       target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  }
  return false;
}

// A drag that started in one of the program's web views is the page's own.
bool is_outside_file_drag(GdkDragContext* context) {
  GtkWidget* source = gtk_drag_get_source_widget(context);
  // A drag from another program has no source widget, so only drags that start in a web view of
  // this process stay with the engine.
  if (source != nullptr && WEBKIT_IS_WEB_VIEW(source)) return false;
  return offers_uri_list(context);
}

std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return paths;
  // An address that is not a local file has no file name and is skipped, so the list can be empty
  // even when addresses were offered.
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    const GCharPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  g_strfreev(uris);
  return paths;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!is_outside_file_drag(context)) return FALSE;
  // Returning TRUE keeps the engine's motion handler from running, so the page never sees this
  // drag.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
  if (is_outside_file_drag(context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!is_outside_file_drag(context)) return FALSE;
  // The context is recorded before the data is requested, because on_drag_data ignores any data
  // whose context is not in `taken`.
  state_of(view)->taken.push_back(context);
  gtk_drag_get_data(view, context, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void on_drag_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                  guint, guint time, gpointer) {
  auto& taken = state_of(view)->taken;
  const auto found = std::ranges::find(taken, context);
  if (found == taken.end()) return;  // the page's own drag: the engine's business
  taken.erase(found);
  g_signal_stop_emission_by_name(view, "drag-data-received");
  auto paths = local_paths(data);
  // A drop with no local paths is reported to the source as failed. The source is told the outcome
  // before the callback runs.
  gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
  if (!paths.empty() && state_of(view)->on_drop) state_of(view)->on_drop(std::move(paths));
}

}  // namespace

void take_file_drops(WebKitWebView* view, DroppedFiles on_drop) {
  auto state = std::make_unique<DropState>(DropState{std::move(on_drop), {}});
  g_object_set_data_full(G_OBJECT(view), kStateKey, state.release(),
                         [](gpointer data) { delete static_cast<DropState*>(data); });
  // The engine's own drop handling runs last; these run before it and stop
  // it for the drags they take.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
}

}  // namespace mirevane::shell::gtk
