#pragma once
// The page's 25 commands: one table, each call answered exactly once.
#include "app/app.hpp"
#include "app/args.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qelvane {

// Called exactly once per handled call, from the main thread for inline commands and from a
// worker thread for tasks; the shell marshals it to the page.
using Reply = std::function<void(Answer)>;

enum class Runs { inline_, task, task_and_job };

struct CommandSpec {
  std::string_view name;
  Runs runs;
  // Decodes the arguments in table order, then runs the body.
  Answer (*body)(App&, const Args&);
};

// The whole table, in the order of the page's contract.
std::span<const CommandSpec> command_table();

// The table entry for `name`, or null. Byte-exact, case-sensitive.
const CommandSpec* find_command(std::string_view name);

// Answers whether the call was handled; an unhandled call is the shell's to reject with
// `command_not_found_text`.
bool dispatch_command(App& app, std::string_view name, Payload payload, Reply reply);

std::string command_not_found_text(std::string_view name);

}  // namespace qelvane
