#include "links/links.hpp"

#include "core/fs_util.hpp"
#include "core/paths.hpp"
#include "platform/desktop_entry.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace qelvane {

void Pending::put(std::string link) {
  std::lock_guard lock(mutex_);
  link_ = std::move(link);
}

// Exchanging with nullopt empties the slot under the same lock, so a link that is put is handed
// out by at most one take.
std::optional<std::string> Pending::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(link_, std::nullopt);
}

std::optional<std::string> find_deep_link(const std::vector<std::string>& args) {
  static constexpr std::string_view scheme = "qelvane://";
  for (const auto& arg : args) {
    if (arg.empty() || arg.size() > 4096 || arg.size() < scheme.size()) continue;
    bool match = true;
    for (size_t i = 0; i < scheme.size() && match; ++i) {
      char c = arg[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == scheme[i];
    }
    if (match) return arg;
  }
  return std::nullopt;
}

json link_take(Pending& pending) {
  auto link = pending.take();
  return link ? json(*link) : json(nullptr);
}

namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct Lines {
  std::vector<std::string> lines;
  bool final_newline = true;
};

// Splits at each newline and records whether the text ended in one. For example, a, newline, b
// gives lines a and b with final_newline false; a followed by a newline gives just a with it true;
// empty text gives no lines.
Lines split_lines(std::string_view text) {
  Lines out;
  if (text.empty()) return out;
  out.final_newline = text.back() == '\n';
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join_lines(const Lines& l) {
  std::string out;
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    out += l.lines[i];
    // A newline follows every line but the last, and the last only when the text had one, so join
    // after split gives back the original text.
    if (i + 1 < l.lines.size() || l.final_newline) out += '\n';
  }
  return out;
}

// Any line whose first non-blank character is an opening bracket counts as a header, and it ends
// the group before it.
bool is_group(std::string_view line) {
  auto t = trim(line);
  return !t.empty() && t.front() == '[';
}

// The value when `line` sets `type`, else nothing.
std::optional<std::string_view> value_of(std::string_view line, std::string_view type) {
  auto eq = line.find('=');
  // Keys are compared after trimming blanks, so a line with spaces around the key and the '='
  // still matches the type.
  if (eq == std::string_view::npos || trim(line.substr(0, eq)) != type) return std::nullopt;
  return trim(line.substr(eq + 1));
}

// The entries of a ";"-separated list, blanks around them dropped, empty ones skipped.
std::vector<std::string_view> list_items(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    auto semi = value.find(';');
    auto item = trim(value.substr(0, semi));
    // After the last semicolon the rest is empty, so a trailing ';' ends the loop without adding
    // an empty item.
    value = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The range [begin, end) of the default group's lines after its header, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> default_group(const Lines& l) {
  // Only the first header that reads exactly [Default Applications] after trimming is used; a
  // later group with that name is left untouched.
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    if (trim(l.lines[i]) != kDefaultGroup) continue;
    std::size_t end = i + 1;
    while (end < l.lines.size() && !is_group(l.lines[end])) ++end;
    return std::pair(i + 1, end);
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> program_path() {
  std::error_code ec;
  // The path comes from the link the kernel keeps to the running executable, so it follows the
  // program after a move.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

struct HandlerFiles {
  std::filesystem::path applications;  // the folder of the desktop entry
  std::filesystem::path config;        // the folder of mimeapps.list
};

std::expected<HandlerFiles, std::string> handler_files() {
  // The per-user folders end in the application identifier; the XDG base folders are above it.
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  auto config = config_dir();
  if (!config) return std::unexpected(config.error());
  // The parent of each per-user folder is the base folder; applications is appended for the entry,
  // and mimeapps.list sits in the config base itself.
  return HandlerFiles{data->parent_path() / "applications", config->parent_path()};
}

std::expected<void, std::string> set_default_handler(const std::filesystem::path& list) {
  std::string old;
  std::error_code ec;
  // symlink_status lets a dangling link count as present, so read_regular_file's error stops the
  // update; a missing file is edited as empty text.
  if (std::filesystem::exists(std::filesystem::symlink_status(list, ec))) {
    auto text = read_regular_file(list);
    if (!text) return std::unexpected(text.error());
    old = std::move(*text);
  }
  std::string updated = with_default_handler(old, kUrlSchemeType, kUrlHandlerEntry);
  // An unchanged text is not written, so the file keeps its inode and times.
  if (updated == old) return {};
  // The file is the user's and other programs': it keeps the mode the user gave it.
  return write_file_atomic(write_target(list), updated, FileMode::kept);
}

}  // namespace

std::string with_default_handler(std::string_view text, std::string_view type, std::string_view entry) {
  Lines l = split_lines(text);
  auto group = default_group(l);
  // Without the group, one is appended at the end. A missing final newline is added first, and a
  // blank line goes before the header unless the last line is already blank.
  if (!group) {
    if (!l.lines.empty() && !l.final_newline) l.final_newline = true;
    if (!l.lines.empty() && !trim(l.lines.back()).empty()) l.lines.emplace_back();
    l.lines.emplace_back(kDefaultGroup);
    l.lines.push_back(std::string(type) + "=" + std::string(entry));
    l.final_newline = true;
    return join_lines(l);
  }
  auto [begin, end] = *group;
  // The handlers the user had stay after ours, in their order: a browser or another program that
  // the user chose keeps its place in the list for when this program is gone.
  std::vector<std::string_view> others;
  std::optional<std::size_t> first;
  // Every line of the type in the group is read, and each other handler is kept once, in
  // first-seen order. With E as entry, the lines type=a.desktop;E; and type=b.desktop;a.desktop
  // give others a.desktop and b.desktop. The result is type=E;a.desktop;b.desktop;.
  for (std::size_t i = begin; i < end; ++i) {
    auto value = value_of(l.lines[i], type);
    if (!value) continue;
    if (!first) first = i;
    for (auto item : list_items(*value)) {
      if (item != entry && std::find(others.begin(), others.end(), item) == others.end()) others.push_back(item);
    }
  }
  std::string line = std::string(type) + "=" + std::string(entry);
  if (!others.empty()) {
    line += ";";
    for (auto item : others) line += std::string(item) + ";";
  }
  std::vector<std::string> out(l.lines.begin(), l.lines.begin() + static_cast<std::ptrdiff_t>(begin));
  // A group with no line of the type gets the new line straight after its header.
  if (!first) out.push_back(line);
  for (std::size_t i = begin; i < end; ++i) {
    // One line per key: the first becomes ours, later duplicates would only confuse readers.
    if (i == first) out.push_back(line);
    // Every line of the type is dropped here; the one rebuilt line takes the place of the first.
    if (!value_of(l.lines[i], type)) out.push_back(l.lines[i]);
  }
  // Lines after the group, like those before it, are copied unchanged.
  out.insert(out.end(), l.lines.begin() + static_cast<std::ptrdiff_t>(end), l.lines.end());
  l.lines = std::move(out);
  return join_lines(l);
}

std::string without_default_handler(std::string_view text, std::string_view type, std::string_view entry) {
  Lines l = split_lines(text);
  auto group = default_group(l);
  // Without the group the text is returned byte for byte.
  if (!group) return std::string(text);
  auto [begin, end] = *group;
  std::vector<std::string> out(l.lines.begin(), l.lines.begin() + static_cast<std::ptrdiff_t>(begin));
  for (std::size_t i = begin; i < end; ++i) {
    auto value = value_of(l.lines[i], type);
    if (!value) {
      out.push_back(l.lines[i]);
      continue;
    }
    // Another program named beside this one stays the handler.
    std::vector<std::string_view> kept;
    bool ours = false;
    for (auto item : list_items(*value)) {
      if (item == entry) ours = true;
      else kept.push_back(item);
    }
    // A line of the type that does not name entry is kept exactly as written.
    if (!ours) {
      out.push_back(l.lines[i]);
      continue;
    }
    // A line that named only entry is dropped. Otherwise it is rebuilt from the remaining items,
    // each followed by ';', so type=E;a.desktop becomes type=a.desktop;.
    if (kept.empty()) continue;
    std::string line = std::string(type) + "=";
    for (std::size_t k = 0; k < kept.size(); ++k) line += std::string(kept[k]) + ";";
    out.push_back(line);
  }
  out.insert(out.end(), l.lines.begin() + static_cast<std::ptrdiff_t>(end), l.lines.end());
  l.lines = std::move(out);
  return join_lines(l);
}

std::filesystem::path exec_program_path(const std::filesystem::path& program) {
  // A path made only of letters, digits and /._-+,:@= is used as it stands.
  if (plain_exec_arg(program.string())) return program;
  auto data = data_dir();
  // The link is only worth making when its own path passes the same test.
  if (!data || !plain_exec_arg((*data / kLauncherLink).string())) return program;
  // The link lives in the data folder, so that folder is made first, owner-only.
  if (!create_private_folder(*data)) return program;
  std::filesystem::path link = *data / kLauncherLink;
  // Any failure here falls back to the program's own path, which the caller still quotes.
  if (!replace_symlink(link, program)) return program;
  return link;
}

void register_url_protocol() {
  auto program = program_path();
  // Without the executable's path nothing is written and nothing is printed.
  if (!program) return;
  auto step = [&]() -> std::expected<void, std::string> {
    auto files = handler_files();
    if (!files) return std::unexpected(files.error());
    // At every start, so the link follows the program wherever it was moved.
    std::filesystem::path launcher = exec_program_path(*program);
    // A path that is no UTF-8 text cannot stand in a desktop entry; a lossy copy would name
    // another file.
    if (!is_valid_utf8(launcher.string())) return std::unexpected(std::string("program path is not UTF-8"));
    // Each step returns at its first error, so mimeapps.list is only edited once the desktop entry
    // it names has been written.
    if (auto made = create_folders(files->applications); !made) return made;
    if (auto written = write_desktop_entry(files->applications / kUrlHandlerEntry,
                                           {{"Type", "Application"},
                                            {"Name", "QELVANE"},
                                            {"Exec", quote_exec_arg(launcher.string()) + " %u"},
                                            {"Terminal", "false"},
                                            {"NoDisplay", "true"},
                                            {"MimeType", std::string(kUrlSchemeType) + ";"}});
        !written) {
      return written;
    }
    if (auto made = create_folders(files->config); !made) return made;
    return set_default_handler(files->config / "mimeapps.list");
  };
  if (!step()) {
    std::fputs("qelvane:// could not be registered\n", stderr);
    std::fflush(stderr);
  }
}

void unregister_url_protocol() {
  auto files = handler_files();
  // Errors only stop the work: remove reports a missing entry through its error code, and a
  // missing or unreadable mimeapps.list is left alone.
  if (!files) return;
  std::error_code ec;
  std::filesystem::remove(files->applications / kUrlHandlerEntry, ec);
  auto list = files->config / "mimeapps.list";
  auto text = read_regular_file(list);
  if (!text) return;
  std::string updated = without_default_handler(*text, kUrlSchemeType, kUrlHandlerEntry);
  // The file is written only when the handler was named there, and through write_target, so a link
  // to a regular file stays a link.
  if (updated != *text) (void)write_file_atomic(write_target(list), updated, FileMode::kept);
}

HandedOver decode_handed_arguments(std::vector<std::string> raw, const HandOverLimits& limits) {
  HandedOver out;
  std::size_t total = 0;
  for (auto& arg : raw) {
    // max_args counts kept arguments only, and a refused argument adds nothing to the total. So
    // with the defaults, a 70 KiB argument is refused and a 10-byte one after it is still taken.
    bool fits = out.args.size() < limits.max_args && arg.size() <= limits.max_arg_bytes &&
                total + arg.size() <= limits.max_total_bytes;
    if (!fits || !is_valid_utf8(arg)) {
      ++out.refused;
      continue;
    }
    total += arg.size();
    out.args.push_back(std::move(arg));
  }
  return out;
}

}  // namespace qelvane
