#pragma once
// The window "main": a frameless GTK window holding the web view that shows the embedded page,
// the page's scheme, and the bridge between the page's global object and the native side.
#include "app/args.hpp"
#include "app/dispatcher.hpp"
#include "core/shell.hpp"
#include "shell/context.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qelvane {

class MainWindow final : public Window {
 public:
  struct Hooks {
    // A program command (a name without ':'): answers whether it was handled; a handled call is
    // answered through `reply` exactly once, from any thread.
    std::function<bool(std::string_view name, Payload payload, Reply reply)> command;
    // The user or the page asks to close the window: answers whether to prevent it.
    std::function<bool()> close_requested;
    // The window is gone for good.
    std::function<void()> destroyed;
    // The page has finished loading (or failed to), once.
    std::function<void()> page_loaded;
  };

  // Main thread. Builds the window from the context's window table and starts loading the page;
  // nothing is shown before present_initially().
  MainWindow(const Context& context, Hooks hooks);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Maps the window as the table says (visible and focused), unless hide() was called before:
  // a start with "--minimized" never maps it at all.
  void present_initially();

  bool show() override;
  // Within a close request while no tray shows the icon, minimises instead: hidden, the window
  // could not be brought back.
  bool hide() override;
  bool unminimize() override;
  bool set_focus() override;

  // Main thread. Whether the desktop shows the tray icon (false until told). When it goes away
  // while the window is hidden in the tray, the window comes back minimised.
  void set_tray_shown(bool shown);

  // Main thread. Hands an event to every listener of the page; kept until the page's global
  // object exists.
  void emit(std::string_view event, const json& payload);

  bool alive() const { return window_ != nullptr; }
  // Whether the window is to be on screen (false after hide(), e.g. for "--minimized").
  bool wants_visible() const { return wanted_visible_; }
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const { return view_; }

  // The page's origin as the shell sees it, from the view's current address.
  static Origin origin_of(std::string_view uri);

  struct Impl;

 private:
  void deliver(const std::string& script);
  void page_loaded();
  void handle(const std::string& name, Payload payload, Origin origin, const Reply& reply);
  Answer run_shell_command(std::string_view name, const Payload& payload);

  const Context& context_;
  Hooks hooks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool presented_ = false;
  bool wanted_visible_;
  bool tray_shown_ = false;
  bool closing_ = false;         // within the close request's handler
  bool closed_to_tray_ = false;  // hidden by a close or a hidden start, for the tray to bring back
  bool page_ready_ = false;
  bool loaded_once_ = false;
  std::deque<std::string> waiting_events_;
  // Where the last primary press on the page happened, for start dragging.
  struct Press {
    bool down = false;
    unsigned button = 0;
    int x_root = 0;
    int y_root = 0;
    unsigned time = 0;
  } press_;
  bool on_edge_ = false;  // the pointer shows a resize cursor
  int last_width_ = 0;
  int last_height_ = 0;
  bool last_maximized_ = false;
};

}  // namespace qelvane
