#include "lib/dispatcher.hpp"

#include <exception>
#include <memory>

namespace qelvane {
namespace {

// The one edge where a stray exception becomes an error text instead of a lost answer.
Answer run_body(const CommandSpec& spec, App& app, const Payload& payload) noexcept {
  try {
    Args args(spec.name, payload);
    return spec.body(app, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("internal error: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("internal error"));
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not found");
  return out;
}

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < 8 || name.size() > 15) return nullptr;
  for (const auto& spec : command_table()) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

bool dispatch_command(App& app, std::string_view name, Payload payload, Reply reply) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  if (spec->runs == Runs::inline_) {
    reply(run_body(*spec, app, payload));
    return true;
  }
  // Jobs hand their blocking work to the blocking pool from inside their bodies.
  auto shared = std::make_shared<std::pair<Payload, Reply>>(std::move(payload), std::move(reply));
  app.runtime.spawn([spec, &app, shared] { shared->second(run_body(*spec, app, shared->first)); });
  return true;
}

}  // namespace qelvane
