#include "app/dispatcher.hpp"

#include <exception>
#include <memory>

namespace qelvane {
namespace {

// The one edge where a stray exception becomes an error text instead of a lost answer.
Answer run_body(const CommandSpec& entry, App& app, const Payload& payload) noexcept {
  try {
    Args args(entry.name, payload);
    return entry.body(app, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("internal error: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("internal error"));
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  // The name comes from the page; a long one is cut so that the error stays short.
  std::string out = "Command ";
  out.append(short_prefix(name)).append(" not found");
  return out;
}

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < 8 || name.size() > 15) return nullptr;
  for (const auto& entry : command_table()) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

bool dispatch_command(App& app, std::string_view name, Payload payload, Reply reply) {
  const CommandSpec* entry = find_command(name);
  if (!entry) return false;
  if (entry->runs == Runs::inline_) {
    reply(run_body(*entry, app, payload));
    return true;
  }
  // Jobs hand their blocking work to the blocking pool from inside their bodies.
  auto shared = std::make_shared<std::pair<Payload, Reply>>(std::move(payload), std::move(reply));
  app.runtime.spawn([entry, &app, shared] { shared->second(run_body(*entry, app, shared->first)); });
  return true;
}

}  // namespace qelvane
