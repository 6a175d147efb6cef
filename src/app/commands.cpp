// The command table and the glue from each command's decoded arguments to its body.
#include "achievements/jobs.hpp"
#include "achievements/steam.hpp"
#include "app/dispatcher.hpp"
#include "app/settings.hpp"
#include "extras/extras.hpp"

#include <array>

namespace qelvane {
namespace {

// Declares var from a Decoded expression, or returns its error text from the enclosing command at
// once. Arguments are decoded in the order written, so the first bad key is the one reported. The
// generated var_decoded name means each var can be declared only once per scope.
#define TRY_ARG(var, expr)                                    \
  auto var##_decoded = (expr);                                \
  if (!var##_decoded) return std::unexpected(var##_decoded.error()); \
  auto var = std::move(*var##_decoded)

Answer engine_info_cmd(App& app, const Args&) { return engine_info(app.engine, app.engine_wiring); }
Answer engine_install_cmd(App& app, const Args&) {
  // Passes the runtime's exiting flag, the same one on_run_event raises through begin_exit, so the
  // install can give up when the program exits.
  return engine_install(app.shell, app.engine, app.engine_wiring, &app.runtime.exiting());
}
Answer engine_start_cmd(App& app, const Args& a) {
  // Both flags are optional: an absent or null key is passed on as an empty optional.
  TRY_ARG(keep_awake, a.optional_boolean("keepAwake"));
  TRY_ARG(interactive, a.optional_boolean("interactive"));
  return engine_start(app.engine, app.engine_wiring, keep_awake, interactive);
}
Answer engine_stop_cmd(App& app, const Args&) { return engine_stop(app.engine, app.engine_wiring.timings); }
Answer asf_request_cmd(App& app, const Args& a) {
  TRY_ARG(method, a.text("method"));
  TRY_ARG(path, a.text("path"));
  // body may be any JSON value; null or an absent key means no body.
  TRY_ARG(body, a.optional_value("body"));
  return asf_request(app.engine, app.engine_wiring, method, path, body, &app.runtime.exiting());
}
Answer engine_log_tail_cmd(App&, const Args& a) {
  // An absent or null lines passes an empty optional, while a negative count is refused before
  // engine_log_tail runs.
  TRY_ARG(lines, a.optional_count("lines"));
  return engine_log_tail(lines);
}
Answer settings_get_cmd(App&, const Args&) { return load_settings(); }
Answer settings_set_cmd(App&, const Args& a) {
  // patch must be a JSON object; an array or a string fails as invalid type.
  TRY_ARG(patch, a.object("patch"));
  return settings_set(patch);
}
Answer set_autostart_cmd(App& app, const Args& a) {
  TRY_ARG(enabled, a.boolean("enabled"));
  return set_autostart(app.system, enabled);
}
Answer open_external_cmd(App& app, const Args& a) {
  TRY_ARG(url, a.text("url"));
  return open_external(app.system, url);
}
Answer update_check_cmd(App& app, const Args&) { return update_check(app.updater); }
Answer update_install_cmd(App& app, const Args&) {
  return update_install(app.shell, app.updater, &app.runtime.exiting());
}
Answer open_licenses_cmd(App& app, const Args&) { return open_licenses(app.system); }
Answer remove_from_pc_cmd(App& app, const Args& a) {
  TRY_ARG(delete_exe, a.boolean("deleteExe"));
  return remove_from_pc(app.shell, app.engine, app.system, delete_exe);
}
Answer notify_toast_cmd(App& app, const Args& a) {
  TRY_ARG(title, a.text("title"));
  TRY_ARG(body, a.text("body"));
  return notify_toast(app.system, title, body);
}
Answer telegram_link_cmd(App& app, const Args& a) {
  TRY_ARG(token, a.text("token"));
  return telegram_link(app.extras, token);
}
Answer telegram_send_cmd(App& app, const Args& a) {
  TRY_ARG(token, a.text("token"));
  // chatId is a signed 64-bit number, so negative ids pass, while a float fails as invalid type.
  TRY_ARG(chat_id, a.i64("chatId"));
  TRY_ARG(text, a.text("text"));
  return telegram_send(app.extras, token, chat_id, text);
}
Answer feed_get_cmd(App& app, const Args&) { return feed_get(app.extras); }
Answer card_set_cmd(App& app, const Args& a) {
  // appid must fit in 32 unsigned bits; see Args::u32 for the range rules.
  TRY_ARG(appid, a.u32("appid"));
  return card_set(app.extras, appid);
}
Answer free_get_cmd(App& app, const Args&) { return free_get(app.extras); }
Answer link_take_cmd(App& app, const Args&) { return link_take(app.pending); }
Answer ach_steam_cmd(App&, const Args&) { return ach_steam(); }
// The three achievement commands block on files and a child: each waits for its job on the
// blocking pool.
Answer ach_games_cmd(App& app, const Args& a) {
  TRY_ARG(lang, a.text("lang"));
  const AchievementsWiring& wiring = app.achievements;
  // wiring is captured by reference, which holds because get() waits for the job before this
  // function returns. lang is copied into the job.
  return app.runtime.run_blocking([&wiring, lang] { return list_schema_games_task(wiring, lang); }).get();
}
Answer ach_load_cmd(App& app, const Args& a) {
  TRY_ARG(appid, a.u32("appid"));
  TRY_ARG(lang, a.text("lang"));
  const AchievementsWiring& wiring = app.achievements;
  // This waits the same way as ach_games; appid and lang are copied into the job.
  return app.runtime.run_blocking([&wiring, appid, lang] { return load_achievements_task(wiring, appid, lang); }).get();
}
Answer ach_apply_cmd(App& app, const Args& a) {
  TRY_ARG(appid, a.u32("appid"));
  TRY_ARG(set, a.texts("set"));
  TRY_ARG(clear, a.texts("clear"));
  TRY_ARG(lang, a.text("lang"));
  const AchievementsWiring& wiring = app.achievements;
  return app.runtime
      .run_blocking([&wiring, appid, set = std::move(set), clear = std::move(clear), lang] {
        return apply_achievements_task(wiring, appid, set, clear, lang);
      })
      .get();
}

// The declared size must equal the number of entries: more entries fail to compile, and fewer
// would leave value-initialized specs at the end. Each command's Runs mode is chosen here, and the
// three achievement commands use task_and_job because their bodies also hand a job to the blocking
// pool.
constexpr std::array<CommandSpec, 25> kCommands{{
    {"engine_info", Runs::inline_, engine_info_cmd},
    {"engine_install", Runs::task, engine_install_cmd},
    {"engine_start", Runs::task, engine_start_cmd},
    {"engine_stop", Runs::task, engine_stop_cmd},
    {"asf_request", Runs::task, asf_request_cmd},
    {"engine_log_tail", Runs::inline_, engine_log_tail_cmd},
    {"settings_get", Runs::inline_, settings_get_cmd},
    {"settings_set", Runs::inline_, settings_set_cmd},
    {"set_autostart", Runs::inline_, set_autostart_cmd},
    {"open_external", Runs::inline_, open_external_cmd},
    {"update_check", Runs::task, update_check_cmd},
    {"update_install", Runs::task, update_install_cmd},
    {"open_licenses", Runs::inline_, open_licenses_cmd},
    {"remove_from_pc", Runs::task, remove_from_pc_cmd},
    {"notify_toast", Runs::inline_, notify_toast_cmd},
    {"telegram_link", Runs::task, telegram_link_cmd},
    {"telegram_send", Runs::task, telegram_send_cmd},
    {"feed_get", Runs::task, feed_get_cmd},
    {"card_set", Runs::task, card_set_cmd},
    {"free_get", Runs::task, free_get_cmd},
    {"link_take", Runs::inline_, link_take_cmd},
    {"ach_steam", Runs::inline_, ach_steam_cmd},
    {"ach_games", Runs::task_and_job, ach_games_cmd},
    {"ach_load", Runs::task_and_job, ach_load_cmd},
    {"ach_apply", Runs::task_and_job, ach_apply_cmd},
}};

}  // namespace

// Returns a view over the static table, which stays valid for the whole program.
std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace qelvane
