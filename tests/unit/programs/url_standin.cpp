// Stands in for the program where a desktop starts it through its URL handler entry. "--register"
// writes the entry and mimeapps.list as every start of the program does; any other start writes
// its arguments, one a line, to $HOME/received.
#include "links/links.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--register") {
    qelvane::register_url_protocol();
    return 0;
  }
  const char* home = std::getenv("HOME");
  if (!home) return 1;
  std::ofstream out(std::string(home) + "/received");
  for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  return out ? 0 : 1;
}
